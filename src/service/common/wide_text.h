// Conversions between the service's UTF-8 text and the UTF-16 text of the Windows API.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace service::common {

// UTF-8 to UTF-16. Invalid UTF-8 yields nullopt.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// UTF-16 to the service's internal text, keeping every code unit: unpaired surrogates are
// written in the generalised form of UTF-8 (WTF-8), so nothing is rejected or replaced.
std::string utf16_to_wtf8(std::u16string_view text);

// Converts `text` to a NUL-terminated UTF-16 string for an API call. A NUL anywhere but in
// the last position yields nullopt; a terminating NUL is appended when there is none.
std::optional<std::u16string> to_nul_terminated_utf16(std::string_view text);

}  // namespace service::common
