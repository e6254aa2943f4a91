#include "service/windows/process_entry.h"

#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "service/common/wide_text.h"
#include "service/windows/service_error.h"
#include "service/windows/service_main.h"
#include "service/windows/service_name.h"

namespace service::windows {
namespace {

int report_failure(const ServiceError& error) {
  std::string line = "Error: " + render(error) + "\n";
#if defined(_WIN32)
  // The line ends in a line feed alone, not the text mode's carriage return and line feed.
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  // A failure to write is ignored: there is nowhere else to tell.
  [[maybe_unused]] auto written = std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int run_process_entry() {
  // Owned here until the dispatcher returns: the dispatcher refers to it while it runs.
  auto name = common::to_nul_terminated_utf16(SERVICE_NAME);
  if (!name) return report_failure(ServiceError::argument_has_nul_byte("service name"));

  ServiceTableEntry table[] = {
      {reinterpret_cast<WideChar*>(name->data()), service_main},
      {nullptr, nullptr},
  };
  auto dispatched = start_service_ctrl_dispatcher(table);
  if (!dispatched) return report_failure(ServiceError::winapi(dispatched.error()));
  return 0;
}

}  // namespace service::windows
