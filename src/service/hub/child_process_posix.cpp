#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "service/common/system_error.h"
#include "service/hub/child_process.h"
#include "service/hub/fd_read_posix.h"

extern char** environ;

namespace service::hub {
namespace {

constexpr int PIPE_QUOTA = 65536;

// The kernel's form of a signal action (not the C library's struct sigaction).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// Moves a descriptor above the standard three, so that the child's setup cannot confuse it
// with its standard input, output or error when the service was started without them.
bool lift_above_standard(int& fd) {
  if (fd > STDERR_FILENO) return true;
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) return false;
  ::close(fd);
  fd = lifted;
  return true;
}

// Runs in the child between vfork and exec: only async-signal-safe calls, no allocation.
// On failure it stores errno where the parent can read it (the memory is shared until exec).
[[noreturn]] void exec_child(int program_fd, int stderr_fd, char* const argv[],
                             volatile int* exec_error) {
  // Default dispositions first, then the default (empty) mask: whatever the service ignores
  // or blocks for itself, the program starts clean.
  // The raw call, because the C library refuses to touch the signals it keeps for itself,
  // and the program must not inherit them ignored either.
  const KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, signal_number, &default_action, nullptr,
              sizeof default_action.mask);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  constexpr int PROGRAM_FD = 3;
  if (::dup2(stderr_fd, STDERR_FILENO) < 0 || ::dup2(program_fd, PROGRAM_FD) < 0 ||
      ::fcntl(PROGRAM_FD, F_SETFD, FD_CLOEXEC) != 0) {
    *exec_error = errno;
    ::_exit(127);
  }
  // Nothing else of the service reaches the program: not the listener, not a connection,
  // not another program's pipe.
  ::close_range(PROGRAM_FD + 1, ~0U, 0);

  ::execveat(PROGRAM_FD, "", argv, environ, AT_EMPTY_PATH);
  if (errno == ENOENT) {
    // A script: its interpreter opens it through /dev/fd/3, which must survive the exec.
    ::fcntl(PROGRAM_FD, F_SETFD, 0);
    ::execveat(PROGRAM_FD, "", argv, environ, AT_EMPTY_PATH);
  }
  *exec_error = errno;
  ::_exit(127);
}

}  // namespace

StderrPipe::StderrPipe(StderrPipe&& other) noexcept : read_end_(other.read_end_) {
  other.read_end_ = -1;
}

StderrPipe::~StderrPipe() {
  if (read_end_ >= 0) ::close(read_end_);
}

ReadOutcome StderrPipe::read(void* buffer, std::size_t size) {
  return read_descriptor(read_end_, buffer, size);
}

void StderrPipe::abandon() {
  char discard[8192];
  while (read(discard, sizeof discard).kind == ReadOutcome::Kind::Data) {
  }
}

common::Result<CreatedChild, std::string> create_child_process(const ProgramFile& file,
                                                               const std::string& path,
                                                               const std::string& arg) {
  // The program's arguments are exactly [path, arg]: no shell, no splitting.
  if (arg.find('\0') != std::string::npos || path.find('\0') != std::string::npos) {
    return common::fail(std::string("nul byte found in provided data"));
  }

  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    return common::fail(common::os_error_text(static_cast<std::uint32_t>(errno)));
  }
  int read_end = pipe_ends[0];
  int write_end = pipe_ends[1];
  int program_fd = file.native();
  int lifted_program_fd = -1;
  auto fail_with = [&](int error) {
    ::close(read_end);
    ::close(write_end);
    if (lifted_program_fd >= 0) ::close(lifted_program_fd);
    return common::fail(common::os_error_text(static_cast<std::uint32_t>(error)));
  };
  if (!lift_above_standard(read_end) || !lift_above_standard(write_end)) return fail_with(errno);
  if (program_fd <= STDERR_FILENO) {
    lifted_program_fd = ::fcntl(program_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (lifted_program_fd < 0) return fail_with(errno);
    program_fd = lifted_program_fd;
  }
  ::fcntl(write_end, F_SETPIPE_SZ, PIPE_QUOTA);

  std::string program_path = path;
  std::string argument = arg;
  char* argv[] = {program_path.data(), argument.data(), nullptr};

  // No signal handler may run in the child while it shares the service's memory.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  volatile int exec_error = 0;
  pid_t pid = ::vfork();
  if (pid == 0) exec_child(program_fd, write_end, argv, &exec_error);
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  // The service's copy of the write end goes at once, whether the start worked or not.
  ::close(write_end);
  write_end = -1;
  if (lifted_program_fd >= 0) ::close(lifted_program_fd);
  lifted_program_fd = -1;

  int error = pid < 0 ? fork_error : exec_error;
  if (error != 0) {
    if (pid > 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    ::close(read_end);
    return common::fail(common::os_error_text(static_cast<std::uint32_t>(error)));
  }
  return CreatedChild{ChildProcess{pid}, StderrPipe(read_end)};
}

void stop_child_process(ChildProcess& child) {
  if (child.pid <= 0) return;
  // An ended child stays a zombie until reaped here, so its pid cannot have been reused.
  ::kill(child.pid, SIGKILL);
  while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  child.pid = -1;
}

void release_child_process(ChildProcess& child) {
  child.pid = -1;
}

}  // namespace service::hub
