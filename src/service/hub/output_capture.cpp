/*
 * Turns a byte stream into log lines. LineReader refills its fixed buffer from a ByteSource only
 * once the buffer is drained, and hands out lines one at a time. capture_lines checks each line as
 * UTF-8, strips its line ending and pushes it, and capture_child_stderr directs those pushes into
 * the process-wide log. A failed read or a malformed line stops the capture and calls abandon on
 * the source.
 */
#include "service/hub/output_capture.h"

#include <cstring>

#include "service/hub/log_buffer.h"

namespace service::hub {

LineReader::LineReader(std::unique_ptr<ByteSource> source)
    : source_(std::move(source)),
      buffer_(std::make_unique_for_overwrite<char[]>(LINE_READER_BUFFER)) {}

LineReader::Collected LineReader::collect_line(std::string& line) {
  for (;;) {
    if (position_ == filled_) {
      ReadOutcome read = source_->read(buffer_.get(), LINE_READER_BUFFER);
      if (read.kind == ReadOutcome::Kind::Error) return Collected::ReadError;
      position_ = 0;
      // An End outcome leaves filled_ at zero, so End is returned, and any partly collected last
      // line stays in `line`.
      filled_ = read.kind == ReadOutcome::Kind::Data ? read.count : 0;
      if (filled_ == 0) return Collected::End;
    }
    const char* start = buffer_.get() + position_;
    std::size_t available = filled_ - position_;
    const void* newline = std::memchr(start, '\n', available);
    // With no line feed in sight, every available byte is taken and the loop reads again, so a
    // line longer than the buffer is appended chunk by chunk.
    std::size_t taken = newline ? static_cast<const char*>(newline) - start + 1 : available;
    line.append(start, taken);
    position_ += taken;
    if (newline) return Collected::Line;
  }
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Runs of ASCII, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // Any byte with its top bit set fails the mask, so the loop stops at that word and the
      // byte-by-byte checks below take over.
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char byte = *p;
    if (byte < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      if (byte == 0xE0) low = 0xA0;   // no overlong forms
      if (byte == 0xED) high = 0x9F;  // no surrogates
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      if (byte == 0xF0) low = 0x90;   // no overlong forms
      if (byte == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;
    }
    // A multi-byte sequence cut off by the end of the input is refused.
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

void capture_lines(LineReader& reader, const std::function<void(std::string)>& push) {
  for (;;) {
    std::string line;
    LineReader::Collected collected = reader.collect_line(line);
    if (collected == LineReader::Collected::ReadError) break;
    // Line always appends at least its line feed, so empty here can only mean End with nothing
    // pending.
    if (line.empty()) return;  // the stream ended at the start of a line
    if (!is_valid_utf8(line)) break;
    if (line.back() == '\n') {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    push(std::move(line));
    if (collected == LineReader::Collected::End) return;
  }
  // The capture ends early; later output is never read into the log.
  reader.source().abandon();
}

void capture_child_stderr(std::unique_ptr<LineReader> reader) {
  capture_lines(*reader, [](std::string line) { LogBuffer::instance().push(std::move(line)); });
}

}  // namespace service::hub
