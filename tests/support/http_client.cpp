/*
 * Test-side helpers that run external commands with bounded waits, talk raw TCP to a loopback port
 * and parse HTTP/1 responses. run_command makes two close-on-exec pipes, starts the command
 * through spawn_child, polls both read ends until they close or the deadline passes, then reaps
 * the child through a pidfd and kills it with SIGKILL if it is still running. connect_loopback,
 * send_all and read_some pair poll() with non-blocking calls, so no single call blocks past its
 * timeout. ResponseReader gathers bytes in buffer_, parses the head with parse_head and takes the
 * body by Content-Length or up to the close, keeping surplus bytes for the next response. Most
 * functions fix one deadline on entry and give each wait what remains of it through remaining_ms.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace quillmar::test {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, as poll() takes them: never negative.
int remaining_ms(Clock::time_point deadline) {
  // Rounding up means 2.4 ms left gives 3 rather than 2, so poll() does not return just before the
  // deadline; a deadline already passed gives a negative count, clamped to 0 because a negative
  // timeout would make poll() wait forever.
  auto left = std::chrono::ceil<Milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 24 * 60 * 60 * 1000));
}

// poll() on one descriptor until `events` or the deadline; false on timeout.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  // Each retry after EINTR recomputes the time left. Other poll() errors count as a timeout, and
  // revents is not checked, so POLLERR or POLLHUP also return true and the caller's next read or
  // send sees the error.
  for (;;) {
    pollfd watched{fd, events, 0};
    int count = ::poll(&watched, 1, remaining_ms(deadline));
    if (count > 0) return true;
    if (count == 0) return false;
    if (errno != EINTR) return false;
  }
}

// waitpid is never called with WUNTRACED here, so a status is either a normal exit or a killing
// signal.
ExitStatus decode(int status) {
  return WIFSIGNALED(status) ? ExitStatus::killed_by(WTERMSIG(status))
                             : ExitStatus::exited(WEXITSTATUS(status));
}

// The pointers point into the strings' own buffers and stay valid only while `strings` lives
// unchanged. The trailing nullptr is the terminator that argv and envp arrays need.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Sizes are compared first, so a prefix such as "Content" does not match "Content-Length", and
// strncasecmp never reads past either view.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// One read from a pipe that poll() flagged; closes our end at its end.
void drain_into(UniqueFd& stream, short revents, std::string& text) {
  if (revents == 0) return;
  char chunk[4096];
  ssize_t got = ::read(stream.get(), chunk, sizeof chunk);
  if (got > 0) {
    text.append(chunk, static_cast<std::size_t>(got));
  } else if (got == 0 || errno != EINTR) {
    stream.reset();
  }
}

// At most 15 digits keeps the value below 10^15, so it cannot overflow. A sign or any other
// non-digit is rejected.
std::optional<std::size_t> parse_length(std::string_view digits) {
  if (digits.empty() || digits.size() > 15) return std::nullopt;
  std::size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// Status line and headers of `head` (without its blank line), or nullopt if malformed.
std::optional<HttpResponse> parse_head(std::string_view head) {
  HttpResponse response;
  auto line_end = head.find("\r\n");
  response.status_line = std::string(head.substr(0, line_end));
  const std::string_view status = response.status_line;
  // "HTTP/1.x NNN reason"; the reason may be empty but the space before it may not.
  if (status.size() < 13 || !status.starts_with("HTTP/1.") || status[8] != ' ' ||
      status[12] != ' ') {
    return std::nullopt;
  }
  auto code = parse_length(status.substr(9, 3));
  if (!code) return std::nullopt;
  response.status_code = static_cast<int>(*code);

  // Because `head` stops before the blank line, the last header has no CRLF: find() returns npos
  // and the loop ends after it. An empty line in between has no colon and is rejected; repeated
  // names are all kept in order.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    response.headers.emplace_back(name, trim_whitespace(line.substr(colon + 1)));
  }
  return response;
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    // errno is kept across close() so callers still see the reason set before, e.g. the
    // ECONNREFUSED from connect_loopback that wait_port_free checks after the socket is destroyed.
    int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  if (status.signalled) {
    return out << "killed by signal " << status.number << " (" << ::strsignal(status.number) << ")";
  }
  return out << "exited with code " << status.number;
}

// Straight system calls: glibc 2.36's <sys/pidfd.h> declares these without C linkage.
UniqueFd open_pidfd(pid_t pid) {
  // A failed syscall returns -1, which gives an invalid UniqueFd.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

int signal_pidfd(int pidfd, int signal_number) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

std::optional<ExitStatus> wait_for_child(pid_t pid, Milliseconds timeout) {
  // A pidfd turns "has it ended?" into something poll() can wait for.
  UniqueFd process = open_pidfd(pid);
  // The poll result is ignored. Without a pidfd there is no wait at all, only the single WNOHANG
  // check below.
  if (process.valid()) wait_for(process.get(), POLLIN, Clock::now() + timeout);
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  // nullopt both while the child still runs and when waitpid fails, e.g. ECHILD for a pid already
  // reaped.
  if (reaped != pid) return std::nullopt;
  return decode(status);
}

// Example: environ {"PATH=/bin", "NOTIFY_SOCKET=@x"} with overrides {"PATH=/usr/bin"} gives
// {"PATH=/usr/bin"}. An inherited entry without "=" is compared by its whole text.
std::vector<std::string> child_environment(const std::vector<std::string>& overrides) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view name = name_of(*entry);
    bool overridden = std::any_of(overrides.begin(), overrides.end(),
                                  [&](const std::string& o) { return name_of(o) == name; });
    if (name != "NOTIFY_SOCKET" && !overridden) entries.emplace_back(*entry);
  }
  entries.insert(entries.end(), overrides.begin(), overrides.end());
  return entries;
}

pid_t spawn_child(std::vector<std::string> argv, std::vector<std::string> environment, int out_fd,
                  int err_fd, bool own_process_group, int& error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are close-on-exec, but dup2 copies do not carry that flag, so only descriptors 1 and
  // 2 reach the new program.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);

  // Whatever the test process does with signals, the child starts with the defaults.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Exec resets handled signals anyway, but ignored ones would stay ignored in the child;
  // SETSIGDEF resets these five.
  for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
    sigaddset(&defaults, signal_number);
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_process_group) {
    // Process group 0 means a new group whose id is the child's pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);

  auto arguments = pointers_to(argv);
  auto variables = pointers_to(environment);
  pid_t pid = -1;
  error =
      ::posix_spawnp(&pid, arguments[0], &actions, &attributes, arguments.data(), variables.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

CommandResult run_command(const std::vector<std::string>& argv, Milliseconds timeout,
                          const std::optional<std::vector<std::string>>& environment) {
  const auto deadline = Clock::now() + timeout;
  CommandResult result;
  int out_pipe[2];
  int err_pipe[2];
  // Setup failures are reported as exit code 127 with the reason in err.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.status = ExitStatus::exited(127);
    result.err = "pipe2 failed: " + std::string(std::strerror(errno));
    return result;
  }
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.status = ExitStatus::exited(127);
    result.err = "pipe2 failed: " + std::string(std::strerror(errno));
    return result;
  }
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);

  int error = 0;
  pid_t pid = spawn_child(argv, environment ? *environment : child_environment({}), out_write.get(),
                          err_write.get(), false, error);
  // Our copies of the write ends must close, or the reads below would never see end of file while
  // we still hold a writer.
  out_write.reset();
  err_write.reset();
  if (pid < 0) {
    result.status = ExitStatus::exited(127);
    result.err = "cannot start " + argv.at(0) + ": " + std::strerror(error);
    return result;
  }

  // Both streams to their end: the command may fill one while we wait on the other.
  while (out_read.valid() || err_read.valid()) {
    // An invalid UniqueFd is -1, and poll() ignores negative descriptors, so a closed stream drops
    // out without rebuilding the array.
    pollfd watched[] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    int count = ::poll(watched, 2, remaining_ms(deadline));
    if (count < 0 && errno == EINTR) continue;
    // On timeout or a poll() error the loop stops, leaving unread output in the pipes.
    if (count <= 0) break;
    drain_into(out_read, watched[0].revents, result.out);
    drain_into(err_read, watched[1].revents, result.err);
  }

  // If the streams closed early, the child gets the rest of the deadline to exit.
  if (auto status = wait_for_child(pid, Milliseconds(remaining_ms(deadline)))) {
    result.status = *status;
    return result;
  }
  ::kill(pid, SIGKILL);
  // After SIGKILL the child gets 10 s of its own; if it still cannot be reaped, the result says
  // killed by SIGKILL anyway.
  result.status = wait_for_child(pid, 10s).value_or(ExitStatus::killed_by(SIGKILL));
  result.timed_out = true;
  return result;
}

UniqueFd connect_loopback(std::uint16_t port, Milliseconds timeout) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return socket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Non-blocking, so that a listener with a full backlog cannot hold us past the timeout.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // An immediate failure such as ECONNREFUSED returns with errno unchanged.
    if (errno != EINPROGRESS) return UniqueFd();
    // POLLOUT marks the end of the attempt, successful or not; SO_ERROR tells which.
    if (!wait_for(socket.get(), POLLOUT, Clock::now() + timeout)) {
      errno = ETIMEDOUT;
      return UniqueFd();
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      errno = error;
      return UniqueFd();
    }
  }
  // The socket goes back to blocking; send_all and read_some still pass MSG_DONTWAIT on every
  // call.
  int flags = ::fcntl(socket.get(), F_GETFL);
  ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK);
  return socket;
}

bool send_all(int fd, std::string_view bytes, Milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the test. A
    // partial send just advances `bytes`.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

ReadResult read_some(int fd, Milliseconds timeout) {
  ReadResult result;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return result;
    char chunk[16384];
    // Only the first chunk, at most 16384 bytes, is returned. got == 0 is an orderly close; other
    // errors such as ECONNRESET also count as closed.
    ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      result.bytes.assign(chunk, static_cast<std::size_t>(got));
      return result;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    result.closed = true;  // an orderly close, or a reset
    return result;
  }
}

ReadResult read_until_closed(int fd, Milliseconds timeout) {
  ReadResult result;
  const auto deadline = Clock::now() + timeout;
  while (!result.closed) {
    auto part = read_some(fd, Milliseconds(remaining_ms(deadline)));
    // A read that brings no bytes and no close means the deadline passed; what came so far is
    // returned with closed false.
    if (part.bytes.empty() && !part.closed) break;
    result.bytes += part.bytes;
    result.closed = part.closed;
  }
  return result;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [header_name, value] : headers) {
    if (equal_ignoring_case(header_name, name)) return value;
  }
  return std::nullopt;
}

bool ResponseReader::receive_more(Clock::time_point deadline) {
  // Once the peer has closed, nothing more is read. True only when bytes arrived, so a close or a
  // timeout both give false.
  if (closed_) return false;
  auto part = read_some(fd_, Milliseconds(remaining_ms(deadline)));
  buffer_ += part.bytes;
  closed_ = part.closed;
  return !part.bytes.empty();
}

std::optional<HttpResponse> ResponseReader::next(Milliseconds timeout, bool expect_body) {
  const auto deadline = Clock::now() + timeout;
  std::size_t head_end;
  // A nullopt return leaves buffer_ untouched, so a later call with more time can finish the same
  // response.
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!receive_more(deadline)) return std::nullopt;
  }
  auto response = parse_head(std::string_view(buffer_).substr(0, head_end));
  if (!response) return std::nullopt;
  const std::size_t body_start = head_end + 4;

  const int code = response->status_code;
  // Answers to HEAD, 1xx, 204 and 304 never have a body, whatever the headers say.
  const bool has_body = expect_body && code >= 200 && code != 204 && code != 304;
  std::size_t total;
  if (!has_body) {
    total = body_start;
  } else if (response->header("Transfer-Encoding")) {
    return std::nullopt;  // no chunked reader: the service sends lengths
  } else if (auto length_text = response->header("Content-Length")) {
    auto length = parse_length(*length_text);
    if (!length) return std::nullopt;
    // Example: a head ending at 40 puts the body at 44; Content-Length 5 gives total 49, and bytes
    // from 49 on stay in buffer_ as the start of the next response.
    total = body_start + *length;
    while (buffer_.size() < total) {
      if (!receive_more(deadline)) return std::nullopt;
    }
  } else {
    // No length: the body is whatever comes before the close.
    while (!closed_) {
      // receive_more false without a close means the deadline passed.
      if (!receive_more(deadline) && !closed_) return std::nullopt;
    }
    total = buffer_.size();
  }

  response->raw = buffer_.substr(0, total);
  response->body = buffer_.substr(body_start, total - body_start);
  buffer_.erase(0, total);
  return response;
}

std::optional<HttpResponse> exchange(std::uint16_t port, std::string_view request,
                                     Milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  UniqueFd connection = connect_loopback(port, timeout);
  if (!connection.valid()) return std::nullopt;
  if (!send_all(connection.get(), request, Milliseconds(remaining_ms(deadline)))) {
    return std::nullopt;
  }
  // The reader is local, so bytes after the first response are dropped and the connection closes
  // on return.
  ResponseReader reader(connection.get());
  return reader.next(Milliseconds(remaining_ms(deadline)));
}

}  // namespace quillmar::test
