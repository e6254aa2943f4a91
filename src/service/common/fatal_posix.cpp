#include "service/common/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace service::common {

void fatal_error(std::string_view diagnostic) {
  std::string line(diagnostic);
  line += '\n';
  // One write, no stdio: other threads may hold its locks.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  // The nearest thing to fail-fast here: no atexit handlers, no destructors, no flushing.
  std::abort();
}

}  // namespace service::common
