#include <windows.h>
#include <winsock2.h>

#include <string>

#include "service/common/system_error.h"
#include "service/common/wide_text.h"

namespace service::common {

std::string system_message_text(std::uint32_t code) {
  wchar_t buffer[2048];
  DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       buffer, sizeof buffer / sizeof buffer[0], nullptr);
  if (length == 0) {
    return "unknown error " + std::to_string(code) + " (no system message text, error " +
           std::to_string(::GetLastError()) + ")";
  }
  std::u16string_view text(reinterpret_cast<const char16_t*>(buffer), length);
  while (!text.empty() && (text.back() == u' ' || text.back() == u'\t' || text.back() == u'\r' ||
                           text.back() == u'\n')) {
    text.remove_suffix(1);
  }
  return utf16_to_wtf8(text);
}

std::string_view error_kind_word(std::uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "NotFound";
    case ERROR_ACCESS_DENIED:
    case WSAEACCES:
      return "PermissionDenied";
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return "AlreadyExists";
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return "BrokenPipe";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "OutOfMemory";
    case ERROR_INVALID_PARAMETER:
    case WSAEINVAL:
      return "InvalidInput";
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT:
    case WSAETIMEDOUT:
      return "TimedOut";
    case WSAECONNREFUSED:
      return "ConnectionRefused";
    case WSAECONNRESET:
      return "ConnectionReset";
    case WSAECONNABORTED:
      return "ConnectionAborted";
    case WSAENOTCONN:
      return "NotConnected";
    case WSAEADDRINUSE:
      return "AddrInUse";
    case WSAEADDRNOTAVAIL:
      return "AddrNotAvailable";
    case WSAEWOULDBLOCK:
      return "WouldBlock";
    case WSAEINTR:
      return "Interrupted";
    default:
      return "Uncategorized";  // 1063, the missing service manager, among them
  }
}

std::string os_error_text(std::uint32_t code) {
  return system_message_text(code) + " (os error " + std::to_string(code) + ")";
}

std::uint32_t last_error_code() {
  return ::GetLastError();
}

}  // namespace service::common
