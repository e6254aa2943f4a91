#include "service/hub/chunked_decoder.h"

#include <algorithm>
#include <limits>

namespace service::hub {
namespace {

// Limits per body. Extensions and trailers are read and thrown away, so these only stop a
// client from keeping us busy with framing that carries no data.
constexpr std::size_t EXTENSION_BYTES_LIMIT = 16 * 1024;
constexpr std::size_t TRAILER_BYTES_LIMIT = 16 * 1024;
constexpr std::size_t TRAILER_FIELDS_LIMIT = 100;

// Clients match on these texts, so they are kept exactly as they have always read.
constexpr std::string_view MISSING_SIZE_DIGIT = "Invalid chunk size line: missing size digit";
constexpr std::string_view INVALID_SIZE = "Invalid chunk size line: Invalid Size";
constexpr std::string_view SIZE_OVERFLOW = "invalid chunk size: overflow";
constexpr std::string_view SIZE_LWS = "Invalid chunk size linear white space";
constexpr std::string_view SIZE_LF = "Invalid chunk size LF";
constexpr std::string_view EXTENSION_NEWLINE = "invalid chunk extension contains newline";
constexpr std::string_view EXTENSIONS_OVER_LIMIT = "chunk extensions over limit";
constexpr std::string_view BODY_CR = "Invalid chunk body CR";
constexpr std::string_view BODY_LF = "Invalid chunk body LF";
constexpr std::string_view TRAILER_LF = "Invalid trailer end LF";
constexpr std::string_view TRAILERS_OVER_LIMIT = "chunk trailers bytes over limit";
constexpr std::string_view TRAILERS_COUNT_OVERFLOW = "chunk trailers count overflow";
constexpr std::string_view END_LF = "Invalid chunk end LF";
constexpr std::string_view EOF_IN_FRAMING = "unexpected EOF during chunk size line";
constexpr std::string_view EOF_IN_DATA = "end of file before message length reached";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

ChunkedDecoder::Step ChunkedDecoder::feed(std::string_view input, std::string& body) {
  std::size_t pos = 0;
  while (pos < input.size() && state_ != State::Done && state_ != State::Failed) {
    std::string_view rest = input.substr(pos);
    switch (state_) {
      case State::Body: {
        std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(remaining_, static_cast<std::uint64_t>(rest.size())));
        body.append(rest.data(), take);
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::BodyCr;
        pos += take;
        break;
      }
      case State::Extension:
        pos += skip_extension(rest);
        break;
      case State::Trailer:
        pos += skip_trailer(rest);
        break;
      default:
        on_framing_byte(rest.front());
        ++pos;
        break;
    }
  }
  if (state_ == State::Done) return {Status::Done, pos};
  if (state_ == State::Failed) return {Status::Error, pos};
  return {Status::NeedMore, pos};
}

// Extensions are skipped a run at a time up to the CR that ends the size line. A bare LF is
// refused rather than skipped: a peer that ends lines with it alone would otherwise have its
// next chunk swallowed as extension.
std::size_t ChunkedDecoder::skip_extension(std::string_view rest) {
  std::size_t run = std::min({rest.find('\r'), rest.find('\n'), rest.size()});
  // The byte that brings the count to the limit is the one refused.
  std::size_t room = EXTENSION_BYTES_LIMIT - 1 - extension_bytes_;
  if (run > room) {
    fail(EXTENSIONS_OVER_LIMIT);
    return room + 1;
  }
  extension_bytes_ += run;
  if (run == rest.size()) return run;
  if (rest[run] == '\n') {
    fail(EXTENSION_NEWLINE);
  } else {
    state_ = State::SizeLf;
  }
  return run + 1;
}

// A trailer line is skipped a run at a time up to its CR. Every byte of the trailer section
// counts toward its limit, the line ends included.
std::size_t ChunkedDecoder::skip_trailer(std::string_view rest) {
  std::size_t cr = rest.find('\r');
  std::size_t run = cr == std::string_view::npos ? rest.size() : cr + 1;
  std::size_t room = TRAILER_BYTES_LIMIT - 1 - trailer_bytes_;
  if (run > room) {
    fail(TRAILERS_OVER_LIMIT);
    return room + 1;
  }
  trailer_bytes_ += run;
  if (cr != std::string_view::npos) state_ = State::TrailerLf;
  return run;
}

void ChunkedDecoder::on_framing_byte(char byte) {
  switch (state_) {
    case State::Start: {
      int digit = hex_value(byte);
      if (digit < 0) return fail(MISSING_SIZE_DIGIT);
      remaining_ = static_cast<std::uint64_t>(digit);
      state_ = State::Size;
      return;
    }
    case State::Size: {
      int digit = hex_value(byte);
      if (digit >= 0) {
        auto value = static_cast<std::uint64_t>(digit);
        if (remaining_ > (std::numeric_limits<std::uint64_t>::max() - value) / 16) {
          return fail(SIZE_OVERFLOW);
        }
        remaining_ = remaining_ * 16 + value;
      } else if (is_blank(byte)) {
        state_ = State::SizeLws;
      } else if (byte == ';') {
        state_ = State::Extension;
      } else if (byte == '\r') {
        state_ = State::SizeLf;
      } else {
        fail(INVALID_SIZE);
      }
      return;
    }
    case State::SizeLws:
      // Blanks may follow the size, but no more digits.
      if (is_blank(byte)) return;
      if (byte == ';') {
        state_ = State::Extension;
      } else if (byte == '\r') {
        state_ = State::SizeLf;
      } else {
        fail(SIZE_LWS);
      }
      return;
    case State::SizeLf:
      if (byte != '\n') return fail(SIZE_LF);
      state_ = remaining_ == 0 ? State::EndCr : State::Body;
      return;
    case State::BodyCr:
      if (byte != '\r') return fail(BODY_CR);
      state_ = State::BodyLf;
      return;
    case State::BodyLf:
      if (byte != '\n') return fail(BODY_LF);
      state_ = State::Start;
      return;
    case State::TrailerLf:
      if (byte != '\n') return fail(TRAILER_LF);
      if (trailer_fields_ >= TRAILER_FIELDS_LIMIT) return fail(TRAILERS_COUNT_OVERFLOW);
      ++trailer_fields_;
      if (count_trailer_byte()) state_ = State::EndCr;
      return;
    case State::EndCr:
      // Counted even without trailers: the final CRLF alone cannot reach the limit.
      if (!count_trailer_byte()) return;
      state_ = byte == '\r' ? State::EndLf : State::Trailer;
      return;
    case State::EndLf:
      if (byte != '\n') return fail(END_LF);
      if (!count_trailer_byte()) return;
      // The field count is checked once more at the end, which refuses a section holding
      // exactly the limit too; clients have always seen it that way.
      if (trailer_fields_ >= TRAILER_FIELDS_LIMIT) return fail(TRAILERS_COUNT_OVERFLOW);
      state_ = State::Done;
      return;
    case State::Extension:  // skip_extension
    case State::Body:       // feed
    case State::Trailer:    // skip_trailer
    case State::Done:
    case State::Failed:
      return;
  }
}

bool ChunkedDecoder::count_trailer_byte() {
  if (++trailer_bytes_ < TRAILER_BYTES_LIMIT) return true;
  fail(TRAILERS_OVER_LIMIT);
  return false;
}

void ChunkedDecoder::fail(std::string_view cause) {
  error_ = cause;
  state_ = State::Failed;
}

std::string_view ChunkedDecoder::error_at_end_of_stream() const {
  switch (state_) {
    case State::Body:
      return EOF_IN_DATA;
    case State::Done:
      return {};
    case State::Failed:
      return error_;
    default:
      // Everything but chunk data is read a byte at a time, and an end there reads the same.
      return EOF_IN_FRAMING;
  }
}

std::string body_read_description(std::string_view cause) {
  std::string text = "error reading a body from connection: ";
  text += cause;
  return text;
}

}  // namespace service::hub
