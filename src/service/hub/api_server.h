// serve_api: opens the listener on 127.0.0.1:47890 and runs the accept loop, the service's
// main loop, on the calling thread. Each connection is served by a task of its own on the
// worker context. Returns only if the server ends (a connection whose local address cannot
// be read); a listener that cannot be opened is a fatal error.
#pragma once

#include <asio/io_context.hpp>

namespace service::hub {

void serve_api(asio::io_context& accept_context, asio::io_context& worker_context);

}  // namespace service::hub
