#include "support/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace quillmar::test {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail_setup(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A datagram socket with a kernel-chosen abstract name, and that name written as
// NOTIFY_SOCKET wants it.
UniqueFd bind_notify_socket(std::string& name) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) fail_setup("socket(AF_UNIX, SOCK_DGRAM)");
  // Binding only the family asks the kernel for a fresh abstract name: no clashes, no files.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(sa_family_t)) != 0) {
    fail_setup("binding the notify socket");
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail_setup("getsockname on the notify socket");
  }
  const std::size_t name_length = length - offsetof(sockaddr_un, sun_path);
  name = "@" + std::string(address.sun_path + 1, name_length - 1);
  return socket;
}

// A pipe whose write end goes to the child; the read end is ours and never blocks.
UniqueFd open_capture_pipe(UniqueFd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail_setup("pipe2");
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  write_end = UniqueFd(ends[1]);
  return UniqueFd(ends[0]);
}

// Reads what the pipe holds now; closes our end once the writers are all gone.
void drain(UniqueFd& pipe, std::string& text) {
  while (pipe.valid()) {
    char chunk[4096];
    ssize_t got = ::read(pipe.get(), chunk, sizeof chunk);
    if (got > 0) {
      text.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      pipe.reset();
    } else if (errno == EAGAIN) {
      return;
    }
  }
}

// sd_notify messages are newline-separated assignments; READY=1 may be one of several.
int ready_lines_in(std::string_view message) {
  int count = 0;
  while (!message.empty()) {
    auto end = message.find('\n');
    if (message.substr(0, end) == "READY=1") ++count;
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
  return count;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<Milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<decltype(left)>(left, 1 << 30));
}

}  // namespace

ServiceProcess::ServiceProcess(ServiceOptions options) {
  notify_ = bind_notify_socket(notify_name_);
  UniqueFd out_write;
  UniqueFd err_write;
  out_pipe_ = open_capture_pipe(out_write);
  err_pipe_ = open_capture_pipe(err_write);

  std::vector<std::string> argv{options.binary};
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> overrides{"NOTIFY_SOCKET=" + notify_name_};
  overrides.insert(overrides.end(), options.environment.begin(), options.environment.end());

  int error = 0;
  pid_ = spawn_child(std::move(argv), child_environment(overrides), out_write.get(),
                     err_write.get(), true, error);
  if (pid_ < 0) {
    errno = error;
    fail_setup("starting " + options.binary);
  }
  // Our child cannot be reaped behind our back, so its pid cannot go to another process.
  process_ = open_pidfd(pid_);
  if (!process_.valid()) {
    ::kill(pid_, SIGKILL);
    wait_for_child(pid_, 10s);
    fail_setup("pidfd_open");
  }
}

ServiceProcess::~ServiceProcess() {
  if (status_) return;
  ::kill(pid_, SIGKILL);
  wait_for_child(pid_, 10s);
}

void ServiceProcess::collect() {
  char message[4096];
  ssize_t received;
  while ((received = ::recv(notify_.get(), message, sizeof message, MSG_DONTWAIT)) >= 0) {
    ready_count_ += ready_lines_in(std::string_view(message, static_cast<std::size_t>(received)));
  }
  drain(out_pipe_, out_);
  drain(err_pipe_, err_);
}

bool ServiceProcess::has_ended() {
  if (status_) return true;
  pollfd watched{process_.get(), POLLIN, 0};
  return ::poll(&watched, 1, 0) > 0;
}

bool ServiceProcess::wait_until(const std::function<bool()>& done, Milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Ended is checked before collecting, so that all it sent before its end is counted.
    const bool ended = has_ended();
    collect();
    if (done()) return true;
    if (ended || Clock::now() >= deadline) return false;
    pollfd watched[] = {{notify_.get(), POLLIN, 0},
                        {out_pipe_.get(), POLLIN, 0},
                        {err_pipe_.get(), POLLIN, 0},
                        {process_.get(), POLLIN, 0}};
    ::poll(watched, 4, remaining_ms(deadline));
  }
}

bool ServiceProcess::wait_ready(Milliseconds timeout) {
  return wait_until([this] { return ready_count_ > 0; }, timeout);
}

int ServiceProcess::ready_count() {
  collect();
  return ready_count_;
}

bool ServiceProcess::wait_for_stderr(std::string_view text, Milliseconds timeout) {
  return wait_until([&] { return err_.find(text) != std::string::npos; }, timeout);
}

const std::string& ServiceProcess::stderr_text() {
  collect();
  return err_;
}

const std::string& ServiceProcess::stdout_text() {
  collect();
  return out_;
}

void ServiceProcess::send_signal(int signal_number) {
  if (!status_) ::kill(pid_, signal_number);
}

std::optional<ExitStatus> ServiceProcess::wait_exit(Milliseconds timeout) {
  if (!status_) {
    wait_until([] { return false; }, timeout);
    status_ = wait_for_child(pid_, 0ms);
  }
  return status_;
}

CommandResult run_without_manager(const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& environment,
                                  Milliseconds timeout) {
  std::vector<std::string> argv{QUILLMAR_SERVICE_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run_command(argv, timeout, child_environment(environment));
}

bool wait_port_free(std::uint16_t port, Milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // There is nothing to wait on for "nobody listens", so ask again every little while.
    UniqueFd connection = connect_loopback(port, 1s);
    if (!connection.valid() && errno == ECONNREFUSED) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool wait_port_open(std::uint16_t port, Milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (connect_loopback(port, 1s).valid()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace quillmar::test
