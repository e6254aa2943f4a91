// The program file a start request names, held open from its verification until the
// launch has created the process, so that what runs is exactly what was hashed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace service::hub {

#if defined(_WIN32)
using NativeFile = void*;
#else
using NativeFile = int;
#endif

struct ReadOutcome {
  enum class Kind { Data, End, Error };
  Kind kind;
  std::size_t count;    // with Data
  std::uint32_t error;  // with Error: the system error code
};

class ProgramFile {
 public:
  explicit ProgramFile(NativeFile file) : file_(file) {}
  ProgramFile(ProgramFile&& other) noexcept;
  ProgramFile& operator=(ProgramFile&& other) noexcept;
  ~ProgramFile();

  NativeFile native() const { return file_; }

  // Reads up to `size` bytes at the current position.
  ReadOutcome read(void* buffer, std::size_t size);

 private:
  NativeFile file_;
};

// Opens an existing file for reading such that, while it is held, others may read it but
// neither write, delete nor rename it. Nullopt when the path is empty, holds a NUL, names no
// regular file, or the file cannot be held on those terms (for example another process has
// it open for writing).
std::optional<ProgramFile> open_program_file(std::string_view path);

}  // namespace service::hub
