// Texts for operating-system error codes, as the service shows them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace service::common {

// The system's own message text for `code`, trailing white space removed.
std::string system_message_text(std::uint32_t code);

// The category word of `code` ("NotFound", "PermissionDenied", ...; "Uncategorized" when
// the code has no specific category).
std::string_view error_kind_word(std::uint32_t code);

// "<system message text> (os error <code>)".
std::string os_error_text(std::uint32_t code);

// The calling thread's last error code (errno, or GetLastError on Windows).
std::uint32_t last_error_code();

}  // namespace service::common
