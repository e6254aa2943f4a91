/*
 * Formats a time as IMF-fixdate text, and keeps the current date text in one mutex-guarded cache
 * shared by all callers, formatting again only when the clock's second differs from the cached
 * one.
 */
#include "service/hub/http_date.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace service::hub {
namespace {

// Writes `value` as two ASCII digits; it must be 0 to 99.
void put_two_digits(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
}

struct DateCache {
  std::mutex mutex;
  // -1 makes the first call always format.
  std::time_t second = -1;
  HttpDate text{};
};

}  // namespace

std::string format_imf_fixdate(std::time_t seconds_since_epoch) {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &seconds_since_epoch);
#else
  gmtime_r(&seconds_since_epoch, &utc);
#endif
  // Fixed offsets into this template: day 5, month 8, year 12 to 15, time 17, 20 and 23.
  std::string text = "Ddd, DD Mmm YYYY HH:MM:SS GMT";
  text.replace(0, 3, DAYS[utc.tm_wday]);
  put_two_digits(&text[5], utc.tm_mday);
  text.replace(8, 3, MONTHS[utc.tm_mon]);
  int year = utc.tm_year + 1900;
  // The year goes in as two halves, 1994 as "19" and "94"; only four digits fit.
  put_two_digits(&text[12], year / 100 % 100);
  put_two_digits(&text[14], year % 100);
  put_two_digits(&text[17], utc.tm_hour);
  put_two_digits(&text[20], utc.tm_min);
  put_two_digits(&text[23], utc.tm_sec);
  return text;
}

HttpDate current_http_date() {
  static DateCache cache;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::lock_guard lock(cache.mutex);
  if (now != cache.second) {
    std::string text = format_imf_fixdate(now);
    std::copy_n(text.begin(), IMF_FIXDATE_LENGTH, cache.text.begin());
    cache.second = now;
  }
  // Returned by value, so the copy stays valid after the lock is released.
  return cache.text;
}

}  // namespace service::hub
