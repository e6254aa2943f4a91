#include "service/hub/child_slot.h"

namespace service::hub {

std::string stop_child() { return std::string(); }

}  // namespace service::hub
