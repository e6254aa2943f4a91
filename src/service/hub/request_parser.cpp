#include "service/hub/request_parser.h"

#include <array>
#include <cstring>
#include <limits>

namespace service::hub {
namespace {

// Byte classes, looked up once per byte on the hot path.
enum ByteClass : std::uint8_t {
  TCHAR = 1 << 0,         // token characters: methods, field names, list tokens
  TARGET_BYTE = 1 << 1,   // bytes allowed anywhere in a request-target
  FIELD_BYTE = 1 << 2,    // bytes allowed in a field value, white space included
  HOST_BYTE = 1 << 3,     // reg-name bytes of an authority, '%' included
  LITERAL_BYTE = 1 << 4,  // bytes inside an IP literal's brackets
};

constexpr bool is_alpha(unsigned c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool is_digit(unsigned c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_hex_digit(unsigned c) {
  return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

constexpr std::array<std::uint8_t, 256> make_byte_classes() {
  std::array<std::uint8_t, 256> classes{};
  constexpr std::string_view TOKEN_PUNCTUATION = "!#$%&'*+-.^_`|~";
  constexpr std::string_view TARGET_EXCLUDED = "\"<>\\^`{|}";
  constexpr std::string_view UNRESERVED_PUNCTUATION = "-._~";
  constexpr std::string_view SUB_DELIMS = "!$&'()*+,;=";
  for (unsigned c = 0; c < 256; ++c) {
    std::uint8_t bits = 0;
    bool alnum = is_alpha(c) || is_digit(c);
    auto in = [c](std::string_view set) { return set.find(static_cast<char>(c)) != set.npos; };
    if (alnum || in(TOKEN_PUNCTUATION)) bits |= TCHAR;
    if (c >= 0x21 && c <= 0x7E && !in(TARGET_EXCLUDED)) bits |= TARGET_BYTE;
    if (c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80) bits |= FIELD_BYTE;
    bool unreserved_or_sub_delim = alnum || in(UNRESERVED_PUNCTUATION) || in(SUB_DELIMS);
    if (unreserved_or_sub_delim || c == '%') bits |= HOST_BYTE;
    if (unreserved_or_sub_delim || c == ':') bits |= LITERAL_BYTE;
    classes[c] = bits;
  }
  return classes;
}

constexpr std::array<std::uint8_t, 256> BYTE_CLASSES = make_byte_classes();

inline bool has_class(char c, ByteClass wanted) {
  return (BYTE_CLASSES[static_cast<unsigned char>(c)] & wanted) != 0;
}

inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

inline bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_ows(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_ows(text[begin])) ++begin;
  while (end > begin && is_ows(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Calls `visit` with every comma-separated element of `value`, white space trimmed; stops
// early when `visit` returns false and reports whether it ran to the end.
template <typename Visit>
bool for_each_element(std::string_view value, Visit&& visit) {
  while (true) {
    std::size_t comma = value.find(',');
    if (!visit(trim_ows(value.substr(0, comma)))) return false;
    if (comma == value.npos) return true;
    value.remove_prefix(comma + 1);
  }
}

constexpr int BAD_REQUEST = 400;
constexpr int URI_TOO_LONG = 414;
constexpr int FIELDS_TOO_LARGE = 431;

ParseResult incomplete() {
  return {};
}

ParseResult error(int status) {
  ParseResult result;
  result.kind = ParseResult::Kind::Error;
  result.status = status;
  return result;
}

// One line of the buffer, without its line ending.
struct Line {
  std::string_view content;
  bool terminated = false;  // its LF is buffered
  // A CR is the last buffered byte. Only an LF may follow it, so the line's content is
  // already known in full and can be judged now.
  bool cr_pending = false;
  std::size_t next = 0;  // offset just after the LF, when terminated

  bool content_known() const { return terminated || cr_pending; }
};

Line read_line(std::string_view buffered, std::size_t pos) {
  Line line;
  const char* start = buffered.data() + pos;
  std::size_t available = buffered.size() - pos;
  const void* lf = std::memchr(start, '\n', available);
  std::size_t length;
  if (lf != nullptr) {
    length = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
    line.terminated = true;
    line.next = pos + length + 1;
  } else {
    length = available;
  }
  if (length > 0 && start[length - 1] == '\r') {
    --length;
    line.cr_pending = !line.terminated;
  }
  line.content = std::string_view(start, length);
  return line;
}

struct RequestLine {
  std::string_view method;
  std::string_view target;
  HttpVersion version = HttpVersion::Http11;
};

bool is_valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!has_class(c, LITERAL_BYTE)) return false;
    }
    return true;
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (!has_class(host[i], HOST_BYTE)) return false;
    if (host[i] == '%') {
      if (i + 2 >= host.size() || !is_hex_digit(static_cast<unsigned char>(host[i + 1])) ||
          !is_hex_digit(static_cast<unsigned char>(host[i + 2]))) {
        return false;
      }
      i += 2;
    }
  }
  return true;
}

// scheme "://" authority path, with a non-empty authority.
bool is_absolute_form(std::string_view target) {
  if (!is_alpha(static_cast<unsigned char>(target[0]))) return false;
  std::size_t i = 1;
  while (i < target.size()) {
    auto c = static_cast<unsigned char>(target[i]);
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') break;
    ++i;
  }
  if (target.substr(i, 3) != "://") return false;
  std::string_view rest = target.substr(i + 3);
  return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
}

// host ":" port, as a CONNECT request names its destination.
bool is_authority_form(std::string_view target) {
  std::size_t colon = target.rfind(':');
  if (colon == target.npos || colon + 1 == target.size()) return false;
  for (char c : target.substr(colon + 1)) {
    if (!is_digit(static_cast<unsigned char>(c))) return false;
  }
  return is_valid_host(target.substr(0, colon));
}

bool is_valid_target_form(std::string_view target) {
  if (target.front() == '/') return true;
  if (target == "*") return true;
  return is_absolute_form(target) || is_authority_form(target);
}

// Judges the request line, or as much of it as is buffered (`whole` says which): returns 0
// while it may still become valid, 400 once it cannot.
int check_request_line(std::string_view line, bool whole, RequestLine& out) {
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n && has_class(line[i], TCHAR)) ++i;
  if (i == n) return whole ? BAD_REQUEST : 0;
  if (i == 0 || line[i] != ' ') return BAD_REQUEST;
  out.method = line.substr(0, i);

  const std::size_t target_start = ++i;
  while (i < n && has_class(line[i], TARGET_BYTE)) ++i;
  if (i == n) return whole ? BAD_REQUEST : 0;
  if (i == target_start || line[i] != ' ') return BAD_REQUEST;
  out.target = line.substr(target_start, i - target_start);
  if (!is_valid_target_form(out.target)) return BAD_REQUEST;

  constexpr std::string_view VERSION_PREFIX = "HTTP/1.";
  std::string_view version = line.substr(i + 1);
  if (version.size() > VERSION_PREFIX.size() + 1) return BAD_REQUEST;
  std::string_view prefix = version.substr(0, VERSION_PREFIX.size());
  if (prefix != VERSION_PREFIX.substr(0, prefix.size())) return BAD_REQUEST;
  if (version.size() <= VERSION_PREFIX.size()) return whole ? BAD_REQUEST : 0;
  char minor = version.back();
  if (minor != '0' && minor != '1') return BAD_REQUEST;
  out.version = minor == '0' ? HttpVersion::Http10 : HttpVersion::Http11;
  return 0;
}

// A field line's name and trimmed value inside the buffer. Plain pointers and sizes, so that
// the array of them in parse_request_head needs no initialising on every call.
struct FieldSpan {
  const char* name_data;
  std::size_t name_size;
  const char* value_data;
  std::size_t value_size;

  std::string_view name() const { return {name_data, name_size}; }
  std::string_view value() const { return {value_data, value_size}; }
};

// Judges a non-empty field line like check_request_line does the request line.
int check_field_line(std::string_view line, bool whole, FieldSpan& out) {
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n && has_class(line[i], TCHAR)) ++i;
  if (i == n) return whole ? BAD_REQUEST : 0;
  // An empty name also catches folded continuation lines, which are refused, not joined.
  if (i == 0 || line[i] != ':') return BAD_REQUEST;
  for (std::size_t k = i + 1; k < n; ++k) {
    if (!has_class(line[k], FIELD_BYTE)) return BAD_REQUEST;
  }
  std::string_view value = trim_ows(line.substr(i + 1));
  out = {line.data(), i, value.data(), value.size()};
  return 0;
}

// Reads one Content-Length value into `length`; false when it is not a length, or differs
// from the one already read: either way we could not tell where the body ends.
bool read_content_length(std::string_view value, bool& has_length, std::uint64_t& length) {
  return for_each_element(value, [&](std::string_view digits) {
    if (digits.empty()) return false;
    std::uint64_t number = 0;
    for (char c : digits) {
      auto d = static_cast<unsigned char>(c);
      if (!is_digit(d)) return false;
      unsigned digit = d - '0';
      if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      number = number * 10 + digit;
    }
    if (has_length && number != length) return false;
    has_length = true;
    length = number;
    return true;
  });
}

// The checks that need the whole head, in the order their faults are reported. Fills in
// everything but the strings, so that nothing is allocated for a head that is refused.
int judge_head(const RequestLine& request_line, const FieldSpan* fields, std::size_t count,
               RequestHead& head) {
  if (request_line.target.size() > MAX_TARGET_LENGTH) return URI_TOO_LONG;
  head.version = request_line.version;

  bool has_transfer_encoding = false;
  bool chunked_last = false;
  bool coding_after_chunked = false;
  bool has_length = false;
  bool length_valid = true;
  std::uint64_t length = 0;
  bool close = false;
  bool keep_alive = false;
  bool continue_expected = false;
  for (std::size_t f = 0; f < count; ++f) {
    std::string_view name = fields[f].name();
    std::string_view value = fields[f].value();
    // The length tells most names apart before any byte is compared.
    switch (name.size()) {
      case 17:
        if (!equals_ignoring_case(name, "transfer-encoding")) break;
        has_transfer_encoding = true;
        for_each_element(value, [&](std::string_view coding) {
          // Empty list elements carry nothing and are skipped.
          if (coding.empty()) return true;
          if (chunked_last) coding_after_chunked = true;
          chunked_last = equals_ignoring_case(coding, "chunked");
          return true;
        });
        break;
      case 14:
        if (!equals_ignoring_case(name, "content-length")) break;
        // A bad length only matters when no Transfer-Encoding overrides it.
        if (length_valid) length_valid = read_content_length(value, has_length, length);
        break;
      case 10:
        if (!equals_ignoring_case(name, "connection")) break;
        for_each_element(value, [&](std::string_view option) {
          if (equals_ignoring_case(option, "close")) close = true;
          if (equals_ignoring_case(option, "keep-alive")) keep_alive = true;
          return true;
        });
        break;
      case 6:
        if (equals_ignoring_case(name, "expect") && equals_ignoring_case(value, "100-continue")) {
          continue_expected = true;
        }
        break;
      default:
        break;
    }
  }

  if (has_transfer_encoding) {
    // A 1.0 peer cannot be relied on to frame the body the way we would read it.
    if (head.version == HttpVersion::Http10) return BAD_REQUEST;
    if (!chunked_last || coding_after_chunked) return BAD_REQUEST;
    head.framing = BodyFraming::Chunked;
  } else if (!length_valid) {
    return BAD_REQUEST;
  } else if (has_length) {
    head.framing = BodyFraming::ContentLength;
    head.content_length = length;
  }

  // "close" always wins: the client has said it will not read past this reply.
  if (head.version == HttpVersion::Http11) {
    head.keep_alive = !close;
  } else {
    head.keep_alive = keep_alive && !close;
  }
  // A 1.0 client does not know interim replies, so a 100 Continue would corrupt its reply.
  head.expects_continue = continue_expected && head.version == HttpVersion::Http11;
  return 0;
}

}  // namespace

const std::string* RequestHead::find_header(std::string_view name) const {
  for (const HeaderField& field : headers) {
    if (equals_ignoring_case(field.name, name)) return &field.value;
  }
  return nullptr;
}

ParseResult parse_request_head(std::string_view buffered) {
  const std::size_t size = buffered.size();
  std::size_t pos = 0;

  // Some clients send a stray CRLF after a body; it is not a request.
  while (true) {
    if (pos == size) return incomplete();
    if (buffered[pos] == '\n') {
      ++pos;
    } else if (buffered[pos] == '\r') {
      if (pos + 1 == size) return incomplete();
      if (buffered[pos + 1] != '\n') return error(BAD_REQUEST);
      pos += 2;
    } else {
      break;
    }
  }

  RequestLine request_line;
  Line line = read_line(buffered, pos);
  if (int status = check_request_line(line.content, line.content_known(), request_line)) {
    return error(status);
  }
  if (!line.terminated) return incomplete();
  pos = line.next;

  // Views into `buffered`; strings are made only once the head is known to be good.
  std::array<FieldSpan, MAX_HEADER_FIELDS> fields;
  std::size_t field_count = 0;
  ParseResult result;
  RequestHead& head = result.head;
  while (true) {
    if (pos == size) return incomplete();
    line = read_line(buffered, pos);
    if (line.content.empty()) {
      int status = judge_head(request_line, fields.data(), field_count, head);
      if (!line.terminated) {
        // A lone CR: only the LF closing the head may follow, or else a bare CR makes it a
        // 400. So a head that would be refused with 400 can be refused now.
        return status == BAD_REQUEST ? error(status) : incomplete();
      }
      if (status != 0) return error(status);
      pos = line.next;
      break;
    }
    // Whatever this line turns out to be, the head can no longer be accepted.
    if (field_count == MAX_HEADER_FIELDS) return error(FIELDS_TOO_LARGE);
    FieldSpan field;
    if (int status = check_field_line(line.content, line.content_known(), field)) {
      return error(status);
    }
    if (!line.terminated) return incomplete();
    fields[field_count++] = field;
    pos = line.next;
  }

  head.method.assign(request_line.method);
  head.target.assign(request_line.target);
  head.headers.reserve(field_count);
  for (std::size_t f = 0; f < field_count; ++f) {
    head.headers.push_back({std::string(fields[f].name()), std::string(fields[f].value())});
  }
  result.kind = ParseResult::Kind::Complete;
  result.consumed = pos;
  return result;
}

}  // namespace service::hub
