#pragma once

#include <asio/io_context.hpp>

namespace service::common {

// Runs `context` on the calling thread until it has no work left or is stopped. An
// exception escaping a task is a fatal error.
void run_context(asio::io_context& context);

}  // namespace service::common
