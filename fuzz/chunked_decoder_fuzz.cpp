// The chunked decoder must reach the same verdict however the socket splits the bytes: the
// first input byte picks a split point, the rest is the body as sent.
#include "service/hub/chunked_decoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using service::hub::ChunkedDecoder;

struct Verdict {
  ChunkedDecoder::Status status = ChunkedDecoder::Status::NeedMore;
  std::size_t consumed = 0;
  std::string body;
  std::string error;
  std::string eof_cause;

  bool operator==(const Verdict&) const = default;
};

void require(bool condition) {
  if (!condition) std::abort();
}

Verdict decode(std::string_view wire, const std::vector<std::size_t>& cuts) {
  ChunkedDecoder decoder;
  Verdict verdict;
  bool finished = false;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : wire.size();
    std::string_view piece = wire.substr(from, to - from);
    from = to;
    ChunkedDecoder::Step step = decoder.feed(piece, verdict.body);
    require(step.consumed <= piece.size());
    if (finished) {
      require(step.consumed == 0 && step.status == verdict.status);
      continue;
    }
    if (step.status == ChunkedDecoder::Status::NeedMore) require(step.consumed == piece.size());
    verdict.status = step.status;
    verdict.consumed += step.consumed;
    finished = step.status != ChunkedDecoder::Status::NeedMore;
  }
  verdict.error = decoder.error();
  verdict.eof_cause = decoder.error_at_end_of_stream();
  return verdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t split = wire.size() * data[0] / 255;

  Verdict whole = decode(wire, {});
  require(decode(wire, {split}) == whole);
  std::vector<std::size_t> every_byte;
  for (std::size_t at = 1; at < wire.size(); ++at) every_byte.push_back(at);
  require(decode(wire, every_byte) == whole);

  // Chunk data never exceeds what was sent, and only an error leaves an error behind.
  require(whole.body.size() <= whole.consumed);
  require(whole.error.empty() == (whole.status != ChunkedDecoder::Status::Error));
  return 0;
}
