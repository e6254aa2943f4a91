// The start request's content-type check: a body without a content type is taken as JSON;
// otherwise the value must read as a media type whose type and subtype are
// "application/json" (compared without regard to case; parameters are not looked at).
#pragma once

#include <string>
#include <string_view>

namespace service::hub {

bool content_type_accepted(std::string_view value);

// `value` is the request's first Content-Type field, or nullptr when it has none.
inline bool content_type_accepted(const std::string* value) {
  return value == nullptr || content_type_accepted(std::string_view(*value));
}

}  // namespace service::hub
