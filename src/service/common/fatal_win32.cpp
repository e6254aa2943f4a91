#include <windows.h>

#include <string>

#include "service/common/fatal.h"

namespace service::common {
namespace {

// mingw-w64 has no __fastfail intrinsic; this is the instruction it stands for: the system
// ends the process at once, running no handler, no unwinding and no clean-up.
[[noreturn]] void fail_fast(unsigned int code) {
  asm volatile("int $0x29" : : "c"(code) : "memory");
  __builtin_unreachable();
}

}  // namespace

void fatal_error(std::string_view diagnostic) {
  std::string line(diagnostic);
  line += '\n';
  // A service process normally has no standard error; when it has one, one write, no stdio:
  // other threads may hold its locks.
  HANDLE error_handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error_handle != nullptr && error_handle != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    ::WriteFile(error_handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  fail_fast(FAST_FAIL_FATAL_APP_EXIT);
}

}  // namespace service::common
