// Clients for end-to-end tests: raw TCP on loopback, a strict reader of HTTP/1 responses
// and a runner for external commands such as curl. Every wait is bounded by a timeout.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::test {

using Milliseconds = std::chrono::milliseconds;
using namespace std::chrono_literals;

// A file descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// ---- Child processes ----

// A pidfd: a handle on a process that poll() can wait on and that a recycled pid cannot
// fool. Invalid if the process does not exist.
UniqueFd open_pidfd(pid_t pid);
// kill() through a pidfd; 0, or -1 with errno (ESRCH once the process has ended).
int signal_pidfd(int pidfd, int signal_number);

// How a process ended: an exit code, or the signal that killed it.
struct ExitStatus {
  bool signalled = false;
  int number = 0;

  static ExitStatus exited(int code) { return {false, code}; }
  static ExitStatus killed_by(int signal_number) { return {true, signal_number}; }
  bool operator==(const ExitStatus&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

// Waits up to `timeout` for the child `pid` to end and reaps it; nullopt while it still runs.
std::optional<ExitStatus> wait_for_child(pid_t pid, Milliseconds timeout);

// Our own environment with NOTIFY_SOCKET left out and `overrides` ("NAME=value") applied.
std::vector<std::string> child_environment(const std::vector<std::string>& overrides);

// Starts argv (argv[0] looked up in PATH) with stdin from /dev/null, stdout and stderr on
// the given descriptors and default signal handling, optionally in a process group of its
// own. Returns its pid, or -1 with the reason in `error`.
pid_t spawn_child(std::vector<std::string> argv, std::vector<std::string> environment, int out_fd,
                  int err_fd, bool own_process_group, int& error);

struct CommandResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;  // killed by us after `timeout`
};

// Runs argv (argv[0] looked up in PATH) with stdin from /dev/null, collecting its output.
// A command still running after `timeout` is killed. `environment` replaces ours if given.
CommandResult run_command(const std::vector<std::string>& argv, Milliseconds timeout,
                          const std::optional<std::vector<std::string>>& environment = {});

// ---- Raw TCP on loopback ----

// A connected socket to 127.0.0.1:`port`, or an invalid one if the connection failed.
UniqueFd connect_loopback(std::uint16_t port, Milliseconds timeout = 5s);

// False if the peer stopped taking bytes, or not all were taken within `timeout`.
bool send_all(int fd, std::string_view bytes, Milliseconds timeout = 5s);

struct ReadResult {
  std::string bytes;
  bool closed = false;  // the peer closed (or reset) the connection
};

// Everything received until the peer closes, or until `timeout` (then closed is false).
ReadResult read_until_closed(int fd, Milliseconds timeout);

// What one receive brings within `timeout`: empty bytes and !closed means nothing arrived.
ReadResult read_some(int fd, Milliseconds timeout);

// ---- HTTP/1 ----

struct HttpResponse {
  std::string raw;  // exactly the bytes of this response, head and body
  std::string status_line;
  int status_code = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;

  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// Reads responses one at a time from a connection, keeping bytes of the next ones, so that
// pipelined and keep-alive exchanges can be checked byte for byte.
class ResponseReader {
 public:
  explicit ResponseReader(int fd) : fd_(fd) {}

  // The next complete response; nullopt on timeout, on a close before it was complete, or
  // if it is not a well-formed HTTP/1 response. Without Content-Length the body runs to
  // the close. `expect_body` is false for answers to HEAD.
  std::optional<HttpResponse> next(Milliseconds timeout, bool expect_body = true);

  // Bytes received beyond the last response returned.
  const std::string& pending() const { return buffer_; }
  bool peer_closed() const { return closed_; }

 private:
  bool receive_more(std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string buffer_;
  bool closed_ = false;
};

// Sends `request` on a fresh connection and reads one response.
std::optional<HttpResponse> exchange(std::uint16_t port, std::string_view request,
                                     Milliseconds timeout = 10s);

}  // namespace quillmar::test
