// The start body reader: one pass front to back, the first fault wins. Its message texts and
// positions are read by clients word for word, which is why every branch below names the exact
// text and the exact offset it reports.
#include "service/hub/start_params.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace service::hub {
namespace {

constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_COMMA_OR_BRACKET = "expected `,` or `]`";
constexpr std::string_view EXPECTED_COMMA_OR_BRACE = "expected `,` or `}`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_UNICODE = "invalid unicode code point";
constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view UNEXPECTED_END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";

constexpr std::string_view EXPECTING_RECORD = "struct StartParams";
constexpr std::string_view EXPECTING_STRING = "a string";
constexpr std::string_view ARRAY_FORM = "struct StartParams with 2 elements";

constexpr int AT_END = -1;  // what peeking yields past the last byte

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// The rest of null, true or false after its first letter.
std::string_view ident_rest(int first) {
  return first == 'n' ? "ull" : first == 't' ? "rue" : "alse";
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Well-formed UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i < length) return false;
    auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

// The two-character escape a quoted character takes, if any.
std::string_view letter_escape(std::uint32_t cp) {
  if (cp == '"') return "\\\"";
  if (cp == '\\') return "\\\\";
  if (cp == '\t') return "\\t";
  if (cp == '\r') return "\\r";
  if (cp == '\n') return "\\n";
  if (cp == '\0') return "\\0";
  return {};
}

// What a JSON escape letter stands for; -1 for \u, which takes hex digits, and for letters that
// are no escape.
int escaped_byte(char letter) {
  if (letter == '"' || letter == '\\' || letter == '/') return letter;
  if (letter == 'b') return '\b';
  if (letter == 'f') return '\f';
  if (letter == 'n') return '\n';
  if (letter == 'r') return '\r';
  if (letter == 't') return '\t';
  return -1;
}

// The found string as messages quote it: backslash and double quote escaped, the four usual
// control characters by their letters, every other control character (C0, DEL, C1) by number.
std::string quote_found_string(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "string \"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = b;
    std::size_t length = 1;
    if (b == 0xC2 && i + 1 < text.size()) {  // U+0080..U+00BF, the C1 controls among them
      cp = 0x80u | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      length = 2;
    } else if (b >= 0x80) {
      out.push_back(static_cast<char>(b));  // part of a character that needs no escape
      continue;
    }
    if (std::string_view letter = letter_escape(cp); !letter.empty()) {
      out += letter;
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += "\\u{";
      if (cp >= 0x10) out.push_back(HEX[cp >> 4]);
      out.push_back(HEX[cp & 0xF]);
      out.push_back('}');
    } else {
      out.append(text, i, length);
    }
    i += length - 1;
  }
  out.push_back('"');
  return out;
}

// Shortest digits that read back to the same double, laid out in plain notation for magnitudes
// from 1e-5 up to 1e16 and in scientific notation otherwise, always showing a point or an
// exponent ("1.0", "0.001", "1e16", "1.5e-7", "-0.0").
std::string format_double(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  std::array<char, 40> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::scientific);
  std::string_view sci(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  if (kk - length >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

// Exactly rounded powers of ten 1e0..1e308, for scaling a read significand.
const std::array<double, 309>& powers_of_ten() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int k = 0; k < 309; ++k) {
      std::string text = "1e" + std::to_string(k);
      std::from_chars(text.data(), text.data() + text.size(), t[static_cast<std::size_t>(k)]);
    }
    return t;
  }();
  return table;
}

struct Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;

  std::string describe() const {
    if (kind == Kind::Unsigned) return "integer `" + std::to_string(unsigned_value) + "`";
    if (kind == Kind::Signed) return "integer `" + std::to_string(signed_value) + "`";
    return "floating point `" + format_double(float_value) + "`";
  }
};

bool times_ten_overflows(std::uint64_t value, std::uint64_t digit) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  return value >= MAX / 10 && (value > MAX / 10 || digit > MAX % 10);
}

std::int32_t clamp_to_int32(std::int64_t value) {
  if (value > std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : in_(body) {}

  bool read_record(StartParams& out);

  // The fault message with its " at line L column C".
  std::string fault_text() const;

 private:
  enum class Field { Path, Arg, Other };

  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : AT_END; }

  int skip_whitespace_and_peek() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return AT_END;
  }

  bool fail_at(std::string_view message, std::size_t offset) {
    message_.assign(message);
    fault_offset_ = offset;
    return false;
  }
  // A fault in the byte under the cursor, not yet consumed: reported one past it.
  bool fail_peeked(std::string_view message) {
    return fail_at(message, pos_ < in_.size() ? pos_ + 1 : in_.size());
  }
  // A fault found after consuming the offending bytes: reported at the cursor.
  bool fail_here(std::string_view message) { return fail_at(message, pos_); }
  // A fault about the record as a whole; its position is settled after the closing bracket.
  bool defer(std::string message) {
    message_ = std::move(message);
    deferred_ = true;
    return false;
  }

  bool read_object(StartParams& out);
  bool read_array(StartParams& out);
  void close_object_after_fault();
  void close_array_after_fault();
  bool read_array_end();
  bool read_string_field(std::string& out);
  bool report_invalid_type(std::string_view expecting);

  bool read_string(std::string& buffer, std::string_view& text);
  bool read_escape(std::string& buffer);
  bool read_hex4(std::uint16_t& value);
  bool read_ident(std::string_view rest);

  bool read_number(bool positive, Number& number);
  bool read_number_tail(bool positive, std::uint64_t significand, Number& number);
  bool read_long_integer(bool positive, std::uint64_t significand, double& value);
  bool read_fraction(bool positive, std::uint64_t significand, std::int64_t exponent,
                     double& value);
  bool read_exponent(bool positive, std::uint64_t significand, std::int64_t exponent,
                     double& value);
  bool scale(bool positive, std::uint64_t significand, std::int64_t exponent, double& value);

  bool skip_value();
  bool skip_scalar(int c);
  bool skip_string();
  bool skip_number();

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string message_;
  std::size_t fault_offset_ = 0;
  bool deferred_ = false;
  std::string scratch_;  // unescaped text of strings that hold escapes
  std::string open_;     // the brackets enclosing the value being skipped
};

bool BodyReader::read_record(StartParams& out) {
  int c = skip_whitespace_and_peek();
  bool ok = false;
  if (c == AT_END) {
    return fail_peeked(EOF_VALUE);
  } else if (c == '{') {
    ++pos_;
    ok = read_object(out);
    if (ok) {
      ++pos_;  // the closing brace, where reading the members stopped
    } else if (deferred_) {
      close_object_after_fault();
    }
  } else if (c == '[') {
    ++pos_;
    ok = read_array(out);
    if (ok) {
      ok = read_array_end();
    } else if (deferred_) {
      close_array_after_fault();
    }
  } else {
    return report_invalid_type(EXPECTING_RECORD);
  }
  if (!ok) {
    if (deferred_) fault_offset_ = pos_;
    return false;
  }
  if (skip_whitespace_and_peek() != AT_END) return fail_peeked(TRAILING_CHARACTERS);
  return true;
}

// Reads the members up to the closing brace, which is left unread.
bool BodyReader::read_object(StartParams& out) {
  bool have_path = false, have_arg = false;
  bool first = true;
  for (;;) {
    int c = skip_whitespace_and_peek();
    if (c == '}') break;
    if (c == ',' && !first) {
      ++pos_;
      c = skip_whitespace_and_peek();
      if (c == '}') return fail_peeked(TRAILING_COMMA);
      // After a comma a member must start, so an early end is reported like a missing value.
      if (c == AT_END) return fail_peeked(EOF_VALUE);
    } else if (c == AT_END) {
      return fail_peeked(EOF_OBJECT);
    } else if (!first) {
      return fail_peeked(EXPECTED_COMMA_OR_BRACE);
    }
    first = false;
    if (c != '"') return fail_peeked(KEY_MUST_BE_STRING);
    ++pos_;

    std::string_view key;
    if (!read_string(scratch_, key)) return false;
    Field field = key == "path" ? Field::Path : key == "arg" ? Field::Arg : Field::Other;
    // A repeated field is refused on its key, before anything of its value is read.
    if (field == Field::Path && have_path) return defer("duplicate field `path`");
    if (field == Field::Arg && have_arg) return defer("duplicate field `arg`");

    c = skip_whitespace_and_peek();
    if (c == AT_END) return fail_peeked(EOF_OBJECT);
    if (c != ':') return fail_peeked(EXPECTED_COLON);
    ++pos_;

    if (field == Field::Path) {
      if (!read_string_field(out.path)) return false;
      have_path = true;
    } else if (field == Field::Arg) {
      if (!read_string_field(out.arg)) return false;
      have_arg = true;
    } else if (!skip_value()) {
      return false;
    }
  }
  if (!have_path) return defer("missing field `path`");
  if (!have_arg) return defer("missing field `arg`");
  return true;
}

bool BodyReader::read_array(StartParams& out) {
  int c = skip_whitespace_and_peek();
  if (c == AT_END) return fail_peeked(EOF_LIST);
  if (c == ']') return defer("invalid length 0, expected " + std::string(ARRAY_FORM));
  if (!read_string_field(out.path)) return false;

  c = skip_whitespace_and_peek();
  if (c == AT_END) return fail_peeked(EOF_LIST);
  if (c == ']') return defer("invalid length 1, expected " + std::string(ARRAY_FORM));
  if (c != ',') return fail_peeked(EXPECTED_COMMA_OR_BRACKET);
  ++pos_;
  c = skip_whitespace_and_peek();
  if (c == ']') return fail_peeked(TRAILING_COMMA);
  if (c == AT_END) return fail_peeked(EOF_VALUE);
  return read_string_field(out.arg);
}

// A fault about the whole record is placed after the whitespace that follows where reading
// stopped, and past the closing brace when that comes next.
void BodyReader::close_object_after_fault() {
  if (skip_whitespace_and_peek() == '}') ++pos_;
}

void BodyReader::close_array_after_fault() {
  if (skip_whitespace_and_peek() == ']') ++pos_;
}

// The array holds exactly two elements: what follows the second is never read as a third one.
bool BodyReader::read_array_end() {
  int c = skip_whitespace_and_peek();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == AT_END) return fail_peeked(EOF_LIST);
  if (c == ',') {
    ++pos_;
    if (skip_whitespace_and_peek() == ']') return fail_peeked(TRAILING_COMMA);
  }
  return fail_peeked(TRAILING_CHARACTERS);
}

bool BodyReader::read_string_field(std::string& out) {
  int c = skip_whitespace_and_peek();
  if (c == AT_END) return fail_peeked(EOF_VALUE);
  if (c != '"') return report_invalid_type(EXPECTING_STRING);
  ++pos_;
  std::string_view text;
  if (!read_string(out, text)) return false;
  if (text.data() != out.data()) out.assign(text);  // no escapes: it still views the body
  return true;
}

// Reads the value under the cursor whole (arrays and objects excepted, which are named by their
// opening bracket) and reports it as found where `expecting` was wanted.
bool BodyReader::report_invalid_type(std::string_view expecting) {
  std::string found;
  int c = peek();
  if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else if (c == 'n' || c == 't' || c == 'f') {
    ++pos_;
    if (!read_ident(ident_rest(c))) return false;
    found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == '-' || is_digit(c)) {
    bool positive = c != '-';
    if (!positive) ++pos_;
    Number number;
    if (!read_number(positive, number)) return false;
    found = number.describe();
  } else if (c == '"') {
    ++pos_;
    std::string_view text;
    if (!read_string(scratch_, text)) return false;
    found = quote_found_string(text);
  } else {
    return fail_peeked(EXPECTED_VALUE);
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expecting;
  message_ = std::move(message);
  fault_offset_ = pos_;
  return false;
}

bool BodyReader::read_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == in_.size()) return fail_here(EOF_VALUE);
    if (in_[pos_++] != expected) return fail_here(EXPECTED_IDENT);
  }
  return true;
}

// Reads a string whose opening quote is consumed. `text` views the body itself when the string
// holds no escape, so the common case copies nothing; otherwise it views `buffer`, which then
// holds the unescaped text.
bool BodyReader::read_string(std::string& buffer, std::string_view& text) {
  std::size_t start = pos_;
  bool unescaped = false;
  bool raw_non_ascii = false;
  const std::size_t n = in_.size();
  for (;;) {
    while (pos_ < n) {
      auto b = static_cast<unsigned char>(in_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      raw_non_ascii |= b >= 0x80;
      ++pos_;
    }
    if (pos_ == n) return fail_at(EOF_STRING, n);
    char c = in_[pos_];
    if (c == '"') {
      if (unescaped) {
        buffer.append(in_, start, pos_ - start);
        text = buffer;
      } else {
        text = in_.substr(start, pos_ - start);
      }
      ++pos_;
      // Checked once the string is whole, so earlier faults inside it come first.
      if (raw_non_ascii && !is_valid_utf8(text)) return fail_here(INVALID_UNICODE);
      return true;
    }
    if (c != '\\') {
      ++pos_;
      return fail_here(CONTROL_CHARACTER);
    }
    if (!unescaped) {
      buffer.clear();
      unescaped = true;
    }
    buffer.append(in_, start, pos_ - start);
    ++pos_;
    if (!read_escape(buffer)) return false;
    start = pos_;
  }
}

bool BodyReader::read_escape(std::string& buffer) {
  if (pos_ == in_.size()) return fail_here(EOF_STRING);
  char letter = in_[pos_++];
  if (int byte = escaped_byte(letter); byte >= 0) {
    buffer.push_back(static_cast<char>(byte));
    return true;
  }
  if (letter != 'u') return fail_here(INVALID_ESCAPE);
  std::uint16_t high = 0;
  if (!read_hex4(high)) return false;
  if (high >= 0xDC00 && high <= 0xDFFF) return fail_here(LONE_SURROGATE);
  if (high < 0xD800 || high > 0xDBFF) {
    append_utf8(buffer, high);
    return true;
  }
  // A high surrogate must be followed at once by the \u escape of a low one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ == in_.size()) return fail_here(EOF_STRING);
    if (in_[pos_++] != expected) return fail_here(UNEXPECTED_END_OF_HEX_ESCAPE);
  }
  std::uint16_t low = 0;
  if (!read_hex4(low)) return false;
  if (low < 0xDC00 || low > 0xDFFF) return fail_here(LONE_SURROGATE);
  append_utf8(buffer,
              0x10000u + ((std::uint32_t{high} - 0xD800u) << 10) + (std::uint32_t{low} - 0xDC00u));
  return true;
}

bool BodyReader::read_hex4(std::uint16_t& value) {
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    return fail_here(EOF_STRING);
  }
  unsigned v = 0;
  bool all_hex = true;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(static_cast<unsigned char>(in_[pos_++]));
    all_hex &= h >= 0;
    v = v << 4 | static_cast<unsigned>(h & 0xF);
  }
  if (!all_hex) return fail_here(INVALID_ESCAPE);
  value = static_cast<std::uint16_t>(v);
  return true;
}

// A number where the record or a field value is expected, its sign consumed. Up to 19 or 20
// leading digits make the significand; it is scaled by one exactly rounded power of ten (in
// steps of 1e308 far below 1), and a result past the double range is refused.
bool BodyReader::read_number(bool positive, Number& number) {
  if (pos_ == in_.size()) return fail_here(EOF_VALUE);
  char first = in_[pos_++];
  if (first == '0') {
    if (is_digit(peek())) return fail_peeked(INVALID_NUMBER);
    return read_number_tail(positive, 0, number);
  }
  if (!is_digit(first)) return fail_here(INVALID_NUMBER);
  std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
  while (is_digit(peek())) {
    auto digit = static_cast<std::uint64_t>(in_[pos_] - '0');
    if (times_ten_overflows(significand, digit)) {
      number.kind = Number::Kind::Float;
      return read_long_integer(positive, significand, number.float_value);
    }
    ++pos_;
    significand = significand * 10 + digit;
  }
  return read_number_tail(positive, significand, number);
}

bool BodyReader::read_number_tail(bool positive, std::uint64_t significand, Number& number) {
  int c = peek();
  if (c == '.' || c == 'e' || c == 'E') {
    number.kind = Number::Kind::Float;
    return c == '.' ? read_fraction(positive, significand, 0, number.float_value)
                    : read_exponent(positive, significand, 0, number.float_value);
  }
  if (positive) {
    number.kind = Number::Kind::Unsigned;
    number.unsigned_value = significand;
    return true;
  }
  // -0 and magnitudes below the int64 range have no integer form and are kept as doubles.
  auto negated = static_cast<std::int64_t>(std::uint64_t{0} - significand);
  if (negated >= 0) {
    number.kind = Number::Kind::Float;
    number.float_value = -static_cast<double>(significand);
  } else {
    number.kind = Number::Kind::Signed;
    number.signed_value = negated;
  }
  return true;
}

// Digits beyond what 64 bits hold only raise the exponent.
bool BodyReader::read_long_integer(bool positive, std::uint64_t significand, double& value) {
  std::int64_t exponent = 0;
  for (;;) {
    int c = peek();
    if (is_digit(c)) {
      ++pos_;
      ++exponent;
    } else if (c == '.') {
      return read_fraction(positive, significand, exponent, value);
    } else if (c == 'e' || c == 'E') {
      return read_exponent(positive, significand, exponent, value);
    } else {
      return scale(positive, significand, exponent, value);
    }
  }
}

bool BodyReader::read_fraction(bool positive, std::uint64_t significand, std::int64_t exponent,
                               double& value) {
  ++pos_;  // the point
  bool any_digit = false;
  bool saturated = false;
  while (is_digit(peek())) {
    auto digit = static_cast<std::uint64_t>(in_[pos_] - '0');
    if (!saturated && times_ten_overflows(significand, digit)) saturated = true;
    ++pos_;
    any_digit = true;
    if (!saturated) {
      significand = significand * 10 + digit;
      --exponent;
    }
  }
  if (!any_digit) return fail_peeked(peek() == AT_END ? EOF_VALUE : INVALID_NUMBER);
  int c = peek();
  if (c == 'e' || c == 'E') return read_exponent(positive, significand, exponent, value);
  return scale(positive, significand, exponent, value);
}

bool BodyReader::read_exponent(bool positive, std::uint64_t significand, std::int64_t exponent,
                               double& value) {
  ++pos_;  // the e
  bool positive_exponent = true;
  if (peek() == '+') {
    ++pos_;
  } else if (peek() == '-') {
    ++pos_;
    positive_exponent = false;
  }
  if (pos_ == in_.size()) return fail_here(EOF_VALUE);
  char first = in_[pos_++];
  if (!is_digit(first)) return fail_here(INVALID_NUMBER);
  std::int32_t written = first - '0';
  constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
  while (is_digit(peek())) {
    std::int32_t digit = in_[pos_++] - '0';
    if (written >= MAX / 10 && (written > MAX / 10 || digit > MAX % 10)) {
      // An exponent past 32 bits: zero or far below 1 reads as zero, anything else is too large.
      if (significand != 0 && positive_exponent) return fail_here(NUMBER_OUT_OF_RANGE);
      while (is_digit(peek())) ++pos_;
      value = positive ? 0.0 : -0.0;
      return true;
    }
    written = written * 10 + digit;
  }
  std::int32_t start = clamp_to_int32(exponent);
  std::int64_t total =
      positive_exponent ? std::int64_t{start} + written : std::int64_t{start} - written;
  return scale(positive, significand, clamp_to_int32(total), value);
}

bool BodyReader::scale(bool positive, std::uint64_t significand, std::int64_t exponent,
                       double& value) {
  const auto& pow10 = powers_of_ten();
  double v = static_cast<double>(significand);
  for (;;) {
    std::uint64_t magnitude =
        exponent < 0 ? static_cast<std::uint64_t>(-exponent) : static_cast<std::uint64_t>(exponent);
    if (magnitude < pow10.size()) {
      if (exponent >= 0) {
        v *= pow10[magnitude];
        if (std::isinf(v)) return fail_here(NUMBER_OUT_OF_RANGE);
      } else {
        v /= pow10[magnitude];
      }
      break;
    }
    if (v == 0) break;
    if (exponent >= 0) return fail_here(NUMBER_OUT_OF_RANGE);
    v /= 1e308;
    exponent += 308;
  }
  value = positive ? v : -v;
  return true;
}

// Skips the value of an unknown key, checking its syntax only: strings are not decoded (their
// escapes are checked for form, not for pairing or UTF-8), numbers are not converted (so no range
// limit applies), and nesting has no depth limit. Iterative, with the open brackets in `open_`.
// Inside a skipped container a comma must be followed by another element or member, so
// "[1,]" reports the "]" where a value should be and "{...,}" the "}" where a key should be.
bool BodyReader::skip_value() {
  open_.clear();
  char enclosing = 0;  // the container whose next element is being read, if any
  for (;;) {
    int c = skip_whitespace_and_peek();
    char frame = 0;
    if (c == '[' || c == '{') {
      if (enclosing != 0) open_.push_back(enclosing);
      enclosing = 0;
      ++pos_;
      frame = static_cast<char>(c);
    } else if (!skip_scalar(c)) {
      return false;
    }

    bool after_element = true;
    if (frame != 0) {
      after_element = false;
    } else if (enclosing != 0) {
      frame = enclosing;
      enclosing = 0;
    } else if (!open_.empty()) {
      frame = open_.back();
      open_.pop_back();
    } else {
      return true;
    }

    // Close as many containers as end here; stop before the next element or member.
    for (;;) {
      c = skip_whitespace_and_peek();
      if (c == ',' && after_element) {
        ++pos_;
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++pos_;
        if (open_.empty()) return true;
        frame = open_.back();
        open_.pop_back();
        after_element = true;
        continue;
      }
      if (c == AT_END) return fail_peeked(frame == '[' ? EOF_LIST : EOF_OBJECT);
      if (after_element) {
        return fail_peeked(frame == '[' ? EXPECTED_COMMA_OR_BRACKET : EXPECTED_COMMA_OR_BRACE);
      }
      break;
    }

    if (frame == '{') {
      c = skip_whitespace_and_peek();
      if (c == AT_END) return fail_peeked(EOF_OBJECT);
      if (c != '"') return fail_peeked(KEY_MUST_BE_STRING);
      ++pos_;
      if (!skip_string()) return false;
      c = skip_whitespace_and_peek();
      if (c == AT_END) return fail_peeked(EOF_OBJECT);
      if (c != ':') return fail_peeked(EXPECTED_COLON);
      ++pos_;
    }
    enclosing = frame;
  }
}

bool BodyReader::skip_scalar(int c) {
  if (c == AT_END) return fail_peeked(EOF_VALUE);
  if (c == 'n' || c == 't' || c == 'f') {
    ++pos_;
    return read_ident(ident_rest(c));
  }
  if (c == '"') {
    ++pos_;
    return skip_string();
  }
  if (c == '-' || is_digit(c)) return skip_number();
  return fail_peeked(EXPECTED_VALUE);
}

bool BodyReader::skip_string() {
  const std::size_t n = in_.size();
  for (;;) {
    while (pos_ < n) {
      auto b = static_cast<unsigned char>(in_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++pos_;
    }
    if (pos_ == n) return fail_at(EOF_STRING, n);
    char c = in_[pos_++];
    if (c == '"') return true;
    if (c != '\\') return fail_here(CONTROL_CHARACTER);
    if (pos_ == n) return fail_here(EOF_STRING);
    char letter = in_[pos_++];
    if (escaped_byte(letter) >= 0) continue;
    if (letter != 'u') return fail_here(INVALID_ESCAPE);
    std::uint16_t ignored = 0;
    if (!read_hex4(ignored)) return false;
  }
}

// A skipped number is checked for form only. An early end is "invalid number" here: what is
// missing is the rest of the number, not a value.
bool BodyReader::skip_number() {
  if (peek() == '-') ++pos_;
  if (pos_ == in_.size()) return fail_here(INVALID_NUMBER);
  char first = in_[pos_++];
  if (first == '0') {
    if (is_digit(peek())) return fail_peeked(INVALID_NUMBER);
  } else if (is_digit(first)) {
    while (is_digit(peek())) ++pos_;
  } else {
    return fail_here(INVALID_NUMBER);
  }
  if (peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) return fail_peeked(INVALID_NUMBER);
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (pos_ == in_.size()) return fail_here(INVALID_NUMBER);
    if (!is_digit(in_[pos_++])) return fail_here(INVALID_NUMBER);
    while (is_digit(peek())) ++pos_;
  }
  return true;
}

std::string BodyReader::fault_text() const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < fault_offset_; ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string text = message_;
  text += " at line ";
  text += std::to_string(line);
  text += " column ";
  text += std::to_string(fault_offset_ - line_start);
  return text;
}

}  // namespace

common::Result<StartParams, std::string> decode_start_params(std::string_view body) {
  BodyReader reader(body);
  StartParams params;
  if (!reader.read_record(params)) return common::fail(reader.fault_text());
  return params;
}

}  // namespace service::hub
