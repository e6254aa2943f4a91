#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/hub/listener.h"

namespace service::hub {

std::string to_text(const ListenAddress& address) {
  return std::to_string(address.ip[0]) + "." + std::to_string(address.ip[1]) + "." +
         std::to_string(address.ip[2]) + "." + std::to_string(address.ip[3]) + ":" +
         std::to_string(address.port);
}

common::Result<NativeSocket, std::uint32_t> open_listener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return common::fail(static_cast<std::uint32_t>(errno));

  auto failed = [fd] {
    auto code = static_cast<std::uint32_t>(errno);
    ::close(fd);
    return common::fail(code);
  };

  // Without this, Linux refuses to bind while connections this service closed itself sit in
  // TIME_WAIT, so a restart within a minute would fail. It does not let a second live
  // listener share the port (unlike the option of the same name on Windows).
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failed();

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(LISTEN_ADDRESS.port);
  std::memcpy(&address.sin_addr, LISTEN_ADDRESS.ip.data(), 4);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failed();
  }
  if (::listen(fd, LISTEN_BACKLOG) != 0) return failed();
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return failed();
  return fd;
}

AcceptResult accept_connection(NativeSocket listener) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) return {AcceptResult::Kind::Accepted, fd, 0};
  int error = errno;
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
      return {AcceptResult::Kind::WouldBlock, -1, 0};
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
      return {AcceptResult::Kind::Skip, -1, static_cast<std::uint32_t>(error)};
    default:
      return {AcceptResult::Kind::Pause, -1, static_cast<std::uint32_t>(error)};
  }
}

void close_socket(NativeSocket socket) {
  ::close(socket);
}

}  // namespace service::hub
