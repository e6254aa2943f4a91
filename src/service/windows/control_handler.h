// The service's whole reaction to controls from the service manager: stop ends the process
// at once (exit code 0), interrogate is acknowledged, everything else is not implemented.
#pragma once

#include "service/windows/service_control.h"

namespace service::windows {

// HandlerEx form; the result depends on the control code alone. Never returns for stop.
Dword service_control_handler(Dword control, Dword event_type, void* event_data, void* context);

}  // namespace service::windows
