// The start handler: verifies the requested file against the approved digest and, when it
// matches, starts it in place of the program started before. Returns the reply text: empty
// when the program was started, otherwise the refusal or failure text.
#pragma once

#include <string>

#include "service/hub/start_params.h"

namespace service::hub {

std::string start_handler(const StartParams& params);

}  // namespace service::hub
