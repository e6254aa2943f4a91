// Feeds arbitrary bytes to the request-head reader and checks what must hold for any input,
// including how the answer for a buffer relates to the answers for its prefixes and
// extensions, since the connection asks again each time bytes arrive.
#include "service/hub/request_parser.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using service::hub::BodyFraming;
using service::hub::ParseResult;
using service::hub::RequestHead;
using Kind = ParseResult::Kind;

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "request parser invariant broken: %s\n", what);
    std::abort();
  }
}

bool same_head(const RequestHead& a, const RequestHead& b) {
  if (a.method != b.method || a.target != b.target || a.version != b.version ||
      a.framing != b.framing || a.content_length != b.content_length ||
      a.keep_alive != b.keep_alive || a.expects_continue != b.expects_continue ||
      a.headers.size() != b.headers.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.headers.size(); ++i) {
    if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) {
      return false;
    }
  }
  return true;
}

bool same_result(const ParseResult& a, const ParseResult& b) {
  return a.kind == b.kind && a.status == b.status && a.consumed == b.consumed &&
         same_head(a.head, b.head);
}

bool is_field_byte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 0x20 && b != 0x7F);
}

void check_single_result(std::string_view input, const ParseResult& result) {
  check(result.consumed <= input.size(), "consumed within the input");
  switch (result.kind) {
    case Kind::Incomplete:
      check(result.status == 0 && result.consumed == 0, "Incomplete carries no status");
      return;
    case Kind::Error:
      check(result.status == 400 || result.status == 414 || result.status == 431,
            "Error status is 400, 414 or 431");
      return;
    case Kind::Complete:
      break;
  }
  const RequestHead& head = result.head;
  check(result.consumed > 0, "Complete consumes bytes");
  check(result.status == 0, "Complete carries no status");
  check(input[result.consumed - 1] == '\n', "head ends with a line feed");
  check(!head.method.empty() && !head.target.empty(), "method and target present");
  check(head.target.size() <= service::hub::MAX_TARGET_LENGTH, "target within its limit");
  check(head.headers.size() <= service::hub::MAX_HEADER_FIELDS, "field count within limit");
  for (const auto& field : head.headers) {
    check(!field.name.empty(), "field name present");
    const std::string& v = field.value;
    for (char c : v) check(is_field_byte(c), "field value bytes allowed");
    check(
        v.empty() || (v.front() != ' ' && v.front() != '\t' && v.back() != ' ' && v.back() != '\t'),
        "field value trimmed");
  }
  check(head.framing == BodyFraming::ContentLength || head.content_length == 0,
        "length only with ContentLength framing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ParseResult result = service::hub::parse_request_head(input);
  check_single_result(input, result);
  check(same_result(service::hub::parse_request_head(input), result), "same input, same answer");

  if (result.kind == Kind::Complete) {
    // The head alone gives the same answer: nothing after it was looked at.
    ParseResult head_only = service::hub::parse_request_head(input.substr(0, result.consumed));
    check(same_result(head_only, result), "head alone gives the same answer");
    // Nor does anything arriving later change it.
    std::string longer(input);
    longer.append("\r\n\0\x7F GET / HTTP/1.1\r\n\r\n", 22);
    check(same_result(service::hub::parse_request_head(longer), result),
          "later bytes leave a complete head alone");
  }

  // A shorter buffer is either still waiting or already gives the final answer.
  if (size > 0) {
    std::size_t cuts[] = {size - 1, (data[0] * 131u + size * 7u) % size};
    for (std::size_t cut : cuts) {
      ParseResult partial = service::hub::parse_request_head(input.substr(0, cut));
      check_single_result(input.substr(0, cut), partial);
      check(partial.kind == Kind::Incomplete || same_result(partial, result),
            "a prefix waits or agrees with the whole");
    }
  }
  return 0;
}
