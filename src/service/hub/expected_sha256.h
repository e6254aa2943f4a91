// The SHA-256 digest of the one program the service may start, fixed when the service is
// built: 64 lowercase hex digits. The build generates its definition.
#pragma once

#include <string_view>

namespace service::hub {

extern const std::string_view EXPECTED_SHA256;

}  // namespace service::hub
