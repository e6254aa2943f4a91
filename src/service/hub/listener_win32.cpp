#include <windows.h>
#include <winsock2.h>

#include <cstring>
#include <string>

#include "service/common/fatal.h"
#include "service/common/system_error.h"
#include "service/hub/listener.h"

namespace service::hub {
namespace {

static_assert(sizeof(NativeSocket) == sizeof(SOCKET));

void start_windows_sockets() {
  static const bool started = [] {
    WSADATA data{};
    int error = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (error != 0) {
      common::fatal_error("cannot start Windows Sockets 2.2: " +
                          common::os_error_text(static_cast<std::uint32_t>(error)));
    }
    return true;
  }();
  (void)started;
}

std::uint32_t last_socket_error() {
  return static_cast<std::uint32_t>(::WSAGetLastError());
}

// A socket that no started program inherits, with no moment in between where it could.
// Systems that do not know the no-inherit flag refuse it with WSAEPROTOTYPE or WSAEINVAL; the
// flag is then cleared on the handle right after its creation.
common::Result<SOCKET, std::uint32_t> create_stream_socket() {
  SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket != INVALID_SOCKET) return socket;
  std::uint32_t error = last_socket_error();
  if (error != WSAEPROTOTYPE && error != WSAEINVAL) return common::fail(error);

  socket = ::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (socket == INVALID_SOCKET) return common::fail(last_socket_error());
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0)) {
    error = ::GetLastError();
    ::closesocket(socket);
    return common::fail(error);
  }
  return socket;
}

bool set_non_blocking(SOCKET socket) {
  u_long on = 1;
  return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

}  // namespace

std::string to_text(const ListenAddress& address) {
  return std::to_string(address.ip[0]) + "." + std::to_string(address.ip[1]) + "." +
         std::to_string(address.ip[2]) + "." + std::to_string(address.ip[3]) + ":" +
         std::to_string(address.port);
}

common::Result<NativeSocket, std::uint32_t> open_listener() {
  start_windows_sockets();
  auto created = create_stream_socket();
  if (!created) return common::fail(created.error());
  SOCKET socket = created.value();

  auto failed = [socket] {
    std::uint32_t code = last_socket_error();
    ::closesocket(socket);
    return common::fail(code);
  };

  // No address-reuse option: on Windows SO_REUSEADDR would let another socket take the port
  // from under the service, and the stack binds past TIME_WAIT without help.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(LISTEN_ADDRESS.port);
  std::memcpy(&address.sin_addr, LISTEN_ADDRESS.ip.data(), 4);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failed();
  }
  if (::listen(socket, LISTEN_BACKLOG) != 0) return failed();
  if (!set_non_blocking(socket)) return failed();
  sockaddr_in local{};
  int length = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return failed();
  return static_cast<NativeSocket>(socket);
}

AcceptResult accept_connection(NativeSocket listener) {
  SOCKET socket = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (socket == INVALID_SOCKET) {
    std::uint32_t error = last_socket_error();
    switch (error) {
      case WSAEWOULDBLOCK:
        return {AcceptResult::Kind::WouldBlock, 0, 0};
      case WSAECONNREFUSED:
      case WSAECONNRESET:
      case WSAECONNABORTED:
        return {AcceptResult::Kind::Skip, 0, error};
      default:
        return {AcceptResult::Kind::Pause, 0, error};
    }
  }
  // Started programs get only their standard handles (see child_process_win32.cpp); clearing
  // the flag as well keeps a connection from reaching any other process this service makes.
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0)) {
    std::uint32_t error = ::GetLastError();
    ::closesocket(socket);
    return {AcceptResult::Kind::Pause, 0, error};
  }
  if (!set_non_blocking(socket)) {
    std::uint32_t error = last_socket_error();
    ::closesocket(socket);
    return {AcceptResult::Kind::Pause, 0, error};
  }
  return {AcceptResult::Kind::Accepted, static_cast<NativeSocket>(socket), 0};
}

void close_socket(NativeSocket socket) {
  ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace service::hub
