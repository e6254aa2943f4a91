// The service body: registers the control handler, reports the service as running once,
// then serves the Control API until the server ends.
#pragma once

#include "service/common/result.h"
#include "service/windows/runtime.h"
#include "service/windows/service_error.h"

namespace service::windows {

common::Result<void, ServiceError> run_service(Runtime& runtime);

}  // namespace service::windows
