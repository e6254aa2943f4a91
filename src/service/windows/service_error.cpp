/*
 * Names each ServiceError kind and renders an error as one line: the kind's name, then its fields
 * in parentheses. Any text in those fields goes through quote_text, which decodes UTF-8 by lead
 * byte and escapes quotes, backslashes, common controls and non-printable code points.
 */
#include "service/windows/service_error.h"

#include <cstdio>

#include "service/common/system_error.h"

namespace service::windows {
namespace {

std::string_view kind_name(ServiceError::Kind kind) {
  switch (kind) {
    case ServiceError::Kind::LaunchArgumentsNotSupported:
      return "LaunchArgumentsNotSupported";
    case ServiceError::Kind::ParseValue:
      return "ParseValue";
    case ServiceError::Kind::ArgumentHasNulByte:
      return "ArgumentHasNulByte";
    case ServiceError::Kind::ArgumentArrayElementHasNulByte:
      return "ArgumentArrayElementHasNulByte";
    case ServiceError::Kind::Winapi:
      return "Winapi";
  }
  // Reached only for a value outside the enumerators, which then renders with an empty name.
  return "";
}

bool is_printable(std::uint32_t code_point) {
  // C0 controls, DEL and the C1 range are not printable, and neither are soft hyphen, the line and
  // paragraph separators or the byte order mark.
  if (code_point < 0x20 || code_point == 0x7F) return false;
  if (code_point >= 0x80 && code_point < 0xA0) return false;
  return code_point != 0xAD && code_point != 0x2028 && code_point != 0x2029 && code_point != 0xFEFF;
}

void append_code_point_escape(std::string& out, std::uint32_t code_point) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", code_point);
  out += buffer;
}

}  // namespace

ServiceError ServiceError::argument_has_nul_byte(std::string_view argument_name) {
  ServiceError error{Kind::ArgumentHasNulByte, std::string(argument_name), {}, 0, 0};
  return error;
}

ServiceError ServiceError::winapi(std::uint32_t system_error_code) {
  ServiceError error{Kind::Winapi, {}, {}, 0, system_error_code};
  return error;
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    // The sequence length comes from the lead byte alone and continuation bytes are not checked.
    // Example: 0xC3 0xA9 gives length 2, 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9, which
    // is printable and copied as its two bytes.
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : 4;
    // A sequence cut off by the end of the text shrinks to the bytes left, so reads stay inside
    // the text.
    if (i + length > text.size()) length = text.size() - i;
    std::uint32_t code_point = length == 1 ? byte : byte & (0x3Fu >> (length - 1));
    for (std::size_t k = 1; k < length; ++k) {
      code_point = (code_point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    switch (code_point) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_printable(code_point)) {
          out.append(text.substr(i, length));
        } else {
          append_code_point_escape(out, code_point);
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

std::string render(const ServiceError& error) {
  std::string out(kind_name(error.kind));
  switch (error.kind) {
    case ServiceError::Kind::LaunchArgumentsNotSupported:
      break;
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "(" + text chains.
    case ServiceError::Kind::ParseValue:
      out.append("(").append(quote_text(error.name)).append(", ").append(error.parse_error);
      out += ')';
      break;
    case ServiceError::Kind::ArgumentHasNulByte:
      out.append("(").append(quote_text(error.name)).append(")");
      break;
    case ServiceError::Kind::ArgumentArrayElementHasNulByte:
      out.append("(").append(quote_text(error.name)).append(", ");
      out.append(std::to_string(error.index)).append(")");
      break;
    case ServiceError::Kind::Winapi:
      // Renders the code, the kind word for it and the system's message text for it in quotes.
      out += "(Os { code: " + std::to_string(error.code) +
             ", kind: " + std::string(common::error_kind_word(error.code)) +
             ", message: " + quote_text(common::system_message_text(error.code)) + " })";
      break;
  }
  return out;
}

}  // namespace service::windows
