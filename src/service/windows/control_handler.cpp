#include "service/windows/control_handler.h"

namespace service::windows {

Dword service_control_handler(Dword control, Dword /*event_type*/, void* /*event_data*/,
                              void* /*context*/) {
  switch (control) {
    case CONTROL_STOP:
      // No status report, no clean-up: the manager learns of the stop from the process's
      // end, and a started program is left running.
      exit_process(0);
    case CONTROL_INTERROGATE:
      return RESULT_NO_ERROR;
    default:
      return RESULT_CALL_NOT_IMPLEMENTED;
  }
}

}  // namespace service::windows
