// Serving one HTTP/1 connection: requests are read, routed and answered one at a time, in
// the order they arrive, until the client closes the connection or a request does not ask
// for it to stay open.
#pragma once

#include <asio/ip/tcp.hpp>

namespace service::hub {

// Starts serving `socket` as a task of its own on the socket's context; the task owns the
// connection until it ends.
void start_http1_connection(asio::ip::tcp::socket socket);

}  // namespace service::hub
