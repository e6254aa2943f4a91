/*
 * Formats a digest as text: each byte gives two lowercase hex digits, high nibble first, so 0xA5
 * gives "a5".
 */
#include "service/hub/sha256.h"

namespace service::hub {

std::string to_hex(const Sha256Digest& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = DIGITS[digest[i] >> 4];
    text[2 * i + 1] = DIGITS[digest[i] & 0xF];
  }
  return text;
}

}  // namespace service::hub
