// Fatal errors: a violated expectation ends the whole process at once, from any thread.
// The diagnostic goes to standard error; no clean-up runs, no lock is released.
#pragma once

#include <string_view>

namespace service::common {

[[noreturn]] void fatal_error(std::string_view diagnostic);

// Ends the process with a fatal error unless `condition` holds.
inline void expect(bool condition, std::string_view what) {
  if (!condition) fatal_error(what);
}

}  // namespace service::common
