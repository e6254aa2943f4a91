/*
 * The one name the service body registers its control handler under.
 */
#pragma once

#include <string_view>

namespace service::windows {

inline constexpr std::string_view SERVICE_NAME = "QuillmarHelperService";

}  // namespace service::windows
