// Creating, terminating and waiting for the started program, and reading the pipe that
// carries its standard error stream.
#pragma once

#include <cstddef>
#include <string>

#include "service/common/result.h"
#include "service/hub/program_file.h"

namespace service::hub {

// The service's end of a started program's standard error pipe.
class StderrPipe {
 public:
  explicit StderrPipe(NativeFile read_end) : read_end_(read_end) {}
  StderrPipe(StderrPipe&& other) noexcept;
  StderrPipe& operator=(StderrPipe&&) = delete;
  ~StderrPipe();

  // A blocking read of up to `size` bytes; End once every writer has closed its end.
  ReadOutcome read(void* buffer, std::size_t size);

  // Stops taking lines from the program. On POSIX closing the read end would kill the
  // program at its next write (SIGPIPE), so the rest of the stream is read and dropped.
  void abandon();

 private:
  NativeFile read_end_;
};

// The record of one started program. Dropping it does nothing to the program.
struct ChildProcess {
#if defined(_WIN32)
  void* process = nullptr;
  void* thread = nullptr;
#else
  int pid = -1;
#endif
};

struct CreatedChild {
  ChildProcess process;
  StderrPipe stderr_pipe;
};

// Starts the verified `file` (named `path`) with `arg` as its one argument, the service's
// standard input and output, and a new pipe as its standard error. On failure, the failure
// text (for an operating-system error: its message and " (os error N)").
common::Result<CreatedChild, std::string> create_child_process(const ProgramFile& file,
                                                               const std::string& path,
                                                               const std::string& arg);

// Terminates the program (exit code 1 where the platform has one) and waits for its end.
// Failures are dropped: a program that already ended is stopped without complaint.
void stop_child_process(ChildProcess& child);

// Releases the record's handles; the program keeps running.
void release_child_process(ChildProcess& child);

}  // namespace service::hub
