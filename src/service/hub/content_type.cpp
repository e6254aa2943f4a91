/*
 * Checks a Content-Type value by hand: a screen for printable ASCII, then type "/" subtype as
 * tokens, then any ";" parameters whose values are tokens or quoted strings, and only at the end
 * the case-blind comparison with application/json. Each helper moves a shared index `at` past what
 * it reads, so a syntax failure anywhere refuses the whole value.
 */
#include "service/hub/content_type.h"

#include <cstddef>

namespace service::hub {
namespace {

// The HTTP token characters (tchar): letters, digits and the fifteen listed symbols; any other
// byte ends a token.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Reads a run of token characters at `at`; false when there is none.
bool read_token(std::string_view text, std::size_t& at, std::string_view& token) {
  std::size_t start = at;
  while (at < text.size() && is_token_char(text[at])) ++at;
  token = text.substr(start, at - start);
  return at > start;
}

// Expects `at` on the opening quote and leaves it just past the closing one. A backslash takes the
// next byte, so `\"` does not close the string; text ending inside the quotes, or right after a
// backslash, is refused.
bool read_quoted_string(std::string_view text, std::size_t& at) {
  ++at;  // the opening quote
  while (at < text.size()) {
    char c = text[at++];
    if (c == '"') return true;
    if (c == '\\') {
      if (at == text.size()) return false;
      ++at;
    }
  }
  return false;
}

// Folds only ASCII A-Z; every other byte must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool content_type_accepted(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    // Tab is the only control byte allowed; DEL and every byte above it, UTF-8 included, refuse
    // the value.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  if (value == "*/*") return false;

  std::size_t at = 0;
  std::string_view type, subtype, name;
  if (!read_token(value, at, type)) return false;
  if (at == value.size() || value[at] != '/') return false;
  ++at;
  if (!read_token(value, at, subtype)) return false;
  // Parameters: ";" then optional spaces, name "=" (token | quoted string).
  while (at < value.size()) {
    if (value[at] != ';') return false;
    ++at;
    while (at < value.size() && value[at] == ' ') ++at;
    if (!read_token(value, at, name)) return false;
    if (at == value.size() || value[at] != '=') return false;
    ++at;
    if (at < value.size() && value[at] == '"') {
      if (!read_quoted_string(value, at)) return false;
    } else {
      std::string_view parameter_value;
      if (!read_token(value, at, parameter_value)) return false;
    }
  }
  // Parameters are checked only for syntax, so "Application/JSON; charset=x" is accepted.
  return equals_ignoring_case(type, "application") && equals_ignoring_case(subtype, "json");
}

}  // namespace service::hub
