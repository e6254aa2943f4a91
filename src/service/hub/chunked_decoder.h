// Decoder of the HTTP/1.1 chunked transfer coding (RFC 9112 section 7.1) for request
// bodies. It is fed the bytes as they arrive and keeps its place between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace service::hub {

class ChunkedDecoder {
 public:
  enum class Status {
    NeedMore,  // every byte given was consumed; feed more
    Done,      // the last chunk and the trailer section ended; the rest is not ours
    Error,     // malformed framing: see error()
  };

  struct Step {
    Status status;
    // Bytes of `input` used: on Done, the rest belongs to the next request; on Error, the last
    // byte used is the one refused.
    std::size_t consumed;
  };

  // Decodes as much of `input` as it can, appending chunk data to `body`. Once Done or Error,
  // further calls consume nothing and repeat that status.
  Step feed(std::string_view input, std::string& body);

  // The cause of an Error, e.g. "Invalid chunk size line: missing size digit".
  std::string_view error() const { return error_; }

  // The cause to report when the connection ends before Done (after an Error, that error).
  std::string_view error_at_end_of_stream() const;

 private:
  enum class State : std::uint8_t {
    Start,      // first byte of a chunk size line: must be a hex digit
    Size,       // further hex digits
    SizeLws,    // blanks after the digits
    Extension,  // skipped up to CR
    SizeLf,
    Body,  // `remaining_` bytes of chunk data still to come
    BodyCr,
    BodyLf,
    Trailer,  // inside a trailer field line, skipped up to CR
    TrailerLf,
    EndCr,  // start of a trailer line, or CR of the final CRLF
    EndLf,
    Done,
    Failed,
  };

  void on_framing_byte(char byte);
  std::size_t skip_extension(std::string_view rest);
  std::size_t skip_trailer(std::string_view rest);
  bool count_trailer_byte();
  void fail(std::string_view cause);

  State state_ = State::Start;
  std::uint64_t remaining_ = 0;  // the chunk size while reading it, then the data left
  std::size_t extension_bytes_ = 0;
  std::size_t trailer_bytes_ = 0;
  std::size_t trailer_fields_ = 0;
  std::string_view error_;
};

// "error reading a body from connection: " + cause
std::string body_read_description(std::string_view cause);

}  // namespace service::hub
