// The date field of every reply: an IMF-fixdate (RFC 9110), built at most once a second.
#pragma once

#include <array>
#include <ctime>
#include <string>
#include <string_view>

namespace service::hub {

inline constexpr std::size_t IMF_FIXDATE_LENGTH = 29;

// For example "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_imf_fixdate(std::time_t seconds_since_epoch);

using HttpDate = std::array<char, IMF_FIXDATE_LENGTH>;

// The current date text, shared by all connections and rebuilt only when the second
// changes.
HttpDate current_http_date();

inline std::string_view as_text(const HttpDate& date) {
  return {date.data(), date.size()};
}

}  // namespace service::hub
