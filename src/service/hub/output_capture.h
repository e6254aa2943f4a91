// The capture of a started program's standard error stream: read on a thread of its own,
// cut into lines and pushed into the log, line by line.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/hub/program_file.h"

namespace service::hub {

inline constexpr std::size_t LINE_READER_BUFFER = 8192;

// Where the bytes come from: the pipe, or a fake in tests.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual ReadOutcome read(void* buffer, std::size_t size) = 0;
  // Called once when the capture stops taking lines before the end of the stream.
  virtual void abandon() {}
};

// A buffered reader that hands out one line at a time, reading a chunk of up to 8192 bytes
// only when every buffered byte has been consumed.
class LineReader {
 public:
  explicit LineReader(std::unique_ptr<ByteSource> source);

  enum class Collected { Line, End, ReadError };

  // Appends the next line, its line feed included, to `line`. End when the stream ended
  // (`line` then holds a last line without line feed, or nothing).
  Collected collect_line(std::string& line);

  ByteSource& source() { return *source_; }

 private:
  std::unique_ptr<ByteSource> source_;
  std::unique_ptr<char[]> buffer_;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
};

// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Pushes every line of `reader` to `push`, without its line ending, until the stream ends,
// fails, or holds a line that is not UTF-8.
void capture_lines(LineReader& reader, const std::function<void(std::string)>& push);

// The body of a capture thread: capture_lines into the process-wide log, then release the
// reader (closing the pipe).
void capture_child_stderr(std::unique_ptr<LineReader> reader);

}  // namespace service::hub
