/*
 * Registers the control handler under SERVICE_NAME, converted to NUL-terminated UTF-16, and
 * reports RUNNING with only stop accepted. It then hands both contexts to serve_api and returns
 * when serving ends. A failure before serving is returned as a ServiceError, and in that case
 * nothing is served.
 */
#include "service/windows/service_body.h"

#include "service/common/wide_text.h"
#include "service/hub/api_server.h"
#include "service/windows/control_handler.h"
#include "service/windows/service_name.h"

namespace service::windows {

common::Result<void, ServiceError> run_service(Runtime& runtime) {
  StatusHandle handle;
  {
    auto name = common::to_nul_terminated_utf16(SERVICE_NAME);
    if (!name) return common::fail(ServiceError::argument_has_nul_byte("service name"));
    // The handler keeps no state; the context only has to be non-null.
    static int context_placeholder;
    auto registered =
        register_service_ctrl_handler(reinterpret_cast<const WideChar*>(name->c_str()),
                                      service_control_handler, &context_placeholder);
    if (!registered) return common::fail(ServiceError::winapi(registered.error()));
    handle = registered.value();
  }

  const ServiceStatus running{
      .service_type = STATUS_WIN32_OWN_PROCESS,
      .current_state = STATUS_RUNNING,
      .controls_accepted = STATUS_ACCEPT_STOP,
      .win32_exit_code = 0,
      .service_specific_exit_code = 0,
      .check_point = 0,
      .wait_hint = 0,
  };
  if (auto reported = set_service_status(handle, running); !reported) {
    return common::fail(ServiceError::winapi(reported.error()));
  }

  // This call blocks on the calling service thread until the server ends; only then does
  // run_service report success.
  hub::serve_api(runtime.service_context(), runtime.worker_context());
  return {};
}

}  // namespace service::windows
