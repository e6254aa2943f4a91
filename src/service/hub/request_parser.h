// The HTTP/1 request-head reader. It reads one request head from the front of the bytes
// buffered on a connection, enforcing the server's limits; it holds no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace service::hub {

inline constexpr std::size_t MAX_HEADER_FIELDS = 100;
inline constexpr std::size_t MAX_TARGET_LENGTH = 65534;
inline constexpr std::size_t READ_BUFFER_INITIAL = 8192;
// A head still incomplete when this many bytes are buffered is refused with 431.
inline constexpr std::size_t READ_BUFFER_MAX = 8192 + 409600;

enum class HttpVersion { Http10, Http11 };

enum class BodyFraming { None, ContentLength, Chunked };

struct HeaderField {
  std::string name;   // as sent
  std::string value;  // without surrounding optional white space
};

struct RequestHead {
  std::string method;
  std::string target;
  HttpVersion version = HttpVersion::Http11;
  std::vector<HeaderField> headers;  // in the order received

  BodyFraming framing = BodyFraming::None;
  std::uint64_t content_length = 0;  // with BodyFraming::ContentLength
  bool keep_alive = true;            // whether the connection stays open after the reply
  bool expects_continue = false;     // "Expect: 100-continue"

  // The first field named `name` (compared without regard to case), or nullptr.
  const std::string* find_header(std::string_view name) const;
};

struct ParseResult {
  enum class Kind {
    Incomplete,  // no complete head yet: read more (the caller enforces READ_BUFFER_MAX)
    Complete,    // `head` holds the request; `consumed` bytes of the buffer belong to it
    Error,       // malformed or over a limit: answer `status` and close
  };
  Kind kind = Kind::Incomplete;
  RequestHead head;
  std::size_t consumed = 0;  // leading empty lines, the head and its closing empty line
  int status = 0;            // 400, 414 or 431
};

// Reads the request head at the front of `buffered`.
ParseResult parse_request_head(std::string_view buffered);

// The HTTP/2 connection preface, which a connection may start with instead of a request.
inline constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace service::hub
