// Serving one HTTP/2 connection (cleartext, prior knowledge): nghttp2 does the framing,
// header compression and flow control; each stream's request runs the route set as a task
// of its own on the worker context, so that a slow handler holds up no other stream.
#pragma once

#include <asio/ip/tcp.hpp>
#include <string_view>

namespace service::hub {

// Starts serving `socket` as HTTP/2 for the rest of its life. `already_read` is what the
// HTTP/1 reader took in before it recognised the connection preface: the preface itself and
// whatever followed it, which count as the start of the connection.
void start_http2_connection(asio::ip::tcp::socket socket, std::string_view already_read);

}  // namespace service::hub
