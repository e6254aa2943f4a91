// The service's entry procedure, called once by the dispatcher on the service thread: it
// builds the run time, runs the service body to completion and shuts the run time down.
#pragma once

#include "service/windows/service_control.h"

namespace service::windows {

void service_main(Dword argument_count, WideChar** arguments);

}  // namespace service::windows
