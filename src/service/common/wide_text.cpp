/*
 * Converts text between UTF-8 and UTF-16 by hand. utf8_to_utf16 decodes strictly and returns
 * nullopt for any malformed sequence; utf16_to_wtf8 encodes every code unit and never fails.
 * to_nul_terminated_utf16 builds on the strict decoder and ensures exactly one NUL, at the end.
 * The functions share no state.
 */
#include "service/common/wide_text.h"

#include <cstdint>

namespace service::common {

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // Each UTF-8 sequence yields no more UTF-16 units than it has bytes, so this reservation is
  // always enough.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::uint32_t code_point;
    std::size_t length;
    std::uint32_t minimum;
    if (byte < 0x80) {
      code_point = byte, length = 1, minimum = 0;
    } else if ((byte & 0xE0) == 0xC0) {
      code_point = byte & 0x1Fu, length = 2, minimum = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
      code_point = byte & 0x0Fu, length = 3, minimum = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
      code_point = byte & 0x07u, length = 4, minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code_point = (code_point << 6) | (next & 0x3Fu);
    }
    // Rejects overlong forms and directly encoded surrogates; for example C0 80 decodes to 0,
    // below its minimum of 0x80.
    if (code_point < minimum || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      return std::nullopt;
    }
    if (code_point >= 0x10000) {
      // Example: U+1F600 minus 0x10000 is 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200
      // = 0xDE00.
      code_point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code_point));
    }
    i += length;
  }
  return out;
}

std::string utf16_to_wtf8(std::u16string_view text) {
  std::string out;
  // Only a starting size: one unit can take up to three bytes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t unit = text[i];
    std::uint32_t code_point = unit;
    // A high surrogate is combined only when a low one follows. Any other surrogate is encoded
    // alone as three bytes; a lone 0xD800 becomes ED A0 80.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      code_point = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    }
    if (code_point < 0x80) {
      out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
  }
  return out;
}

std::optional<std::u16string> to_nul_terminated_utf16(std::string_view text) {
  auto wide = utf8_to_utf16(text);
  if (!wide) return std::nullopt;
  for (std::size_t i = 0; i < wide->size(); ++i) {
    if ((*wide)[i] == u'\0' && i + 1 != wide->size()) return std::nullopt;
  }
  // Empty input yields just a NUL, and a NUL already at the end is not doubled.
  if (wide->empty() || wide->back() != u'\0') wide->push_back(u'\0');
  return wide;
}

}  // namespace service::common
