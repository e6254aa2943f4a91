#include "service/common/system_error.h"

#include <cerrno>
#include <cstring>

namespace service::common {
namespace {

// The service-manager stand-in reports a missing manager with the code Windows uses for
// it, so the error line reads the same on both platforms. Such codes lie far above errno's
// range and get Windows' texts.
struct ManagerCode {
  std::uint32_t code;
  const char* text;
};
constexpr ManagerCode MANAGER_CODES[] = {
    {1063, "The service process could not connect to the service controller."},
    {1083,
     "The executable program that this service is configured to run in does not implement "
     "the service."},
};

std::string trim_trailing_space(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

std::string system_message_text(std::uint32_t code) {
  for (const auto& entry : MANAGER_CODES) {
    if (entry.code == code) return entry.text;
  }
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in `buffer`.
  const char* text = ::strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  return trim_trailing_space(text);
}

std::string_view error_kind_word(std::uint32_t code) {
  switch (static_cast<int>(code)) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ENOTCONN:
      return "NotConnected";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case EPIPE:
      return "BrokenPipe";
    case EEXIST:
      return "AlreadyExists";
    case EAGAIN:
      return "WouldBlock";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case EINTR:
      return "Interrupted";
    case ENOMEM:
      return "OutOfMemory";
    default:
      return "Uncategorized";
  }
}

std::string os_error_text(std::uint32_t code) {
  return system_message_text(code) + " (os error " + std::to_string(code) + ")";
}

std::uint32_t last_error_code() {
  return static_cast<std::uint32_t>(errno);
}

}  // namespace service::common
