// The service binary run as its manager runs it, for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.h"

namespace quillmar::test {

inline constexpr std::uint16_t SERVICE_PORT = 47890;

struct ServiceOptions {
  std::string binary = QUILLMAR_SERVICE_BINARY;
  std::vector<std::string> arguments;    // after the program name
  std::vector<std::string> environment;  // "NAME=value", added to (or replacing) ours
};

// A process started the way systemd starts a Type=notify service: a process group of its
// own, stdin from /dev/null, NOTIFY_SOCKET naming a datagram socket of ours (an abstract
// one, so nothing is left on disk), stdout and stderr captured. Whatever still runs when
// this goes out of scope is killed and reaped, so that a failed test leaves nothing behind.
class ServiceProcess {
 public:
  // Throws std::runtime_error if the process cannot be started.
  explicit ServiceProcess(ServiceOptions options = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  // As it appears in NOTIFY_SOCKET: "@" and the abstract name.
  const std::string& notify_socket() const { return notify_name_; }

  // True once READY=1 has arrived; false on timeout or if the process ended before it.
  bool wait_ready(Milliseconds timeout);
  // READY=1 notifications received so far.
  int ready_count();

  // True once `text` is part of what the process wrote to stderr.
  bool wait_for_stderr(std::string_view text, Milliseconds timeout);
  const std::string& stderr_text();
  const std::string& stdout_text();

  void send_signal(int signal_number);
  // How it ended, or nullopt if it still runs after `timeout`.
  std::optional<ExitStatus> wait_exit(Milliseconds timeout);

 private:
  // Takes in whatever is waiting on the notify socket and the output pipes.
  void collect();
  bool has_ended();
  // Waits, without spinning, until `done` holds, the process ends, or `timeout` passes.
  bool wait_until(const std::function<bool()>& done, Milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  UniqueFd process_;  // pidfd
  UniqueFd notify_;
  std::string notify_name_;
  int ready_count_ = 0;
  UniqueFd out_pipe_;
  UniqueFd err_pipe_;
  std::string out_;
  std::string err_;
};

// Runs the service binary as a plain program: NOTIFY_SOCKET left out of its environment
// unless `environment` ("NAME=value") puts one in.
CommandResult run_without_manager(const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& environment = {},
                                  Milliseconds timeout = 10s);

// True once connections to 127.0.0.1:`port` are refused: nothing listens any more.
bool wait_port_free(std::uint16_t port, Milliseconds timeout);
// True once a connection to 127.0.0.1:`port` is accepted.
bool wait_port_open(std::uint16_t port, Milliseconds timeout);

}  // namespace quillmar::test
