// The listening socket of the Control API and the accepting of connections on it. Both
// sockets are non-blocking and never inherited by started programs.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "service/common/result.h"

namespace service::hub {

struct ListenAddress {
  std::array<std::uint8_t, 4> ip;
  std::uint16_t port;
};

inline constexpr ListenAddress LISTEN_ADDRESS = {{127, 0, 0, 1}, 47890};
inline constexpr int LISTEN_BACKLOG = 128;

// "127.0.0.1:47890"
std::string to_text(const ListenAddress& address);

#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// Opens the listener on LISTEN_ADDRESS: bound, listening, non-blocking, not inheritable.
// On failure the socket is closed and the system error code returned.
common::Result<NativeSocket, std::uint32_t> open_listener();

struct AcceptResult {
  enum class Kind {
    Accepted,    // `socket` is a new connection (non-blocking, not inheritable)
    WouldBlock,  // no connection is pending
    Skip,        // the connection was refused, reset or aborted before it was taken
    Pause,       // any other error (out of sockets or buffers, ...)
  };
  Kind kind;
  NativeSocket socket;
  std::uint32_t error;
};

AcceptResult accept_connection(NativeSocket listener);

void close_socket(NativeSocket socket);

}  // namespace service::hub
