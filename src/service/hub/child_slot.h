// ChildSlot: the one program the service has started, if any.
#pragma once

#include <string>

namespace service::hub {

// Terminates the started program, if any, and waits for its end. Always the empty text.
std::string stop_child();

}  // namespace service::hub
