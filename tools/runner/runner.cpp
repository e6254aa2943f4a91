// quillmar-runner: plays the service manager's part for development and tests, so that the
// service can run outside systemd.
//
//   quillmar-runner [SERVICE_BINARY [ARGS...]]
//
// It binds a notify socket at a private path, starts the service with NOTIFY_SOCKET naming
// it, says so once the service reports READY=1, passes SIGINT and SIGTERM on as SIGTERM (the
// stop a manager sends) and SIGHUP as SIGHUP, and when the service ends exits the way it did.
// The service runs in a process group of its own: a terminal's Ctrl-C reaches only the
// runner, never the programs the service has started.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

constexpr std::string_view PROGRAM = "quillmar-runner";
constexpr std::string_view SERVICE_DISPLAY_NAME = "QuillmarHelperService";
constexpr std::string_view SERVICE_BINARY_NAME = "quillmar-helper";
constexpr std::string_view SERVICE_URL = "http://127.0.0.1:47890";

// Exit codes of the runner's own failures, kept clear of the service's 0 and 1.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_SETUP_FAILED = 125;

void report(const std::string& message) {
  std::string line = std::string(PROGRAM) + ": " + message + "\n";
  [[maybe_unused]] auto written = std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string system_text(int error) {
  return std::strerror(error);
}

std::string default_service_binary() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::string(SERVICE_BINARY_NAME);
  return (self.parent_path() / SERVICE_BINARY_NAME).string();
}

// The private directory holding the notify socket; removed with everything in it on exit.
class NotifyDirectory {
 public:
  NotifyDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quillmar-runner.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~NotifyDirectory() { remove(); }
  NotifyDirectory(const NotifyDirectory&) = delete;
  NotifyDirectory& operator=(const NotifyDirectory&) = delete;

  bool created() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  void remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }

 private:
  std::string path_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A bound datagram socket at `path`, or -1 with errno set.
int bind_notify_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Our environment with NOTIFY_SOCKET replaced.
std::vector<std::string> service_environment(const std::string& notify_path) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("NOTIFY_SOCKET=")) entries.emplace_back(*entry);
  }
  entries.push_back("NOTIFY_SOCKET=" + notify_path);
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts the service in its own process group with no signals blocked. Returns the error
// number of a failed start (including a failed exec), or 0.
int spawn_service(std::vector<std::string> arguments, std::vector<std::string> environment,
                  pid_t& pid) {
  posix_spawnattr_t attributes;
  if (int error = posix_spawnattr_init(&attributes); error != 0) return error;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  auto argv = pointers_to(arguments);
  auto envp = pointers_to(environment);
  int error = ::posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  return error;
}

// sd_notify messages are newline-separated assignments; READY=1 may be one of several.
bool reports_ready(std::string_view message) {
  while (!message.empty()) {
    auto end = message.find('\n');
    if (message.substr(0, end) == "READY=1") return true;
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
  return false;
}

std::string describe_end(int status) {
  if (WIFSIGNALED(status)) {
    int signal_number = WTERMSIG(status);
    return std::string(SERVICE_DISPLAY_NAME) + " was killed by signal " +
           std::to_string(signal_number) + " (" + ::strsignal(signal_number) + ")";
  }
  return std::string(SERVICE_DISPLAY_NAME) + " exited with code " +
         std::to_string(WEXITSTATUS(status));
}

int exit_code_for(int status) {
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

int run(std::vector<std::string> service_command) {
  // Blocked before the service exists, so that none is lost: signalfd hands them over in turn.
  sigset_t handled;
  sigemptyset(&handled);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
    sigaddset(&handled, signal_number);
  }
  if (::sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) {
    report("cannot block signals: " + system_text(errno));
    return EXIT_SETUP_FAILED;
  }
  Fd signals(::signalfd(-1, &handled, SFD_CLOEXEC));
  if (signals.get() < 0) {
    report("cannot create a signalfd: " + system_text(errno));
    return EXIT_SETUP_FAILED;
  }

  NotifyDirectory directory;
  if (!directory.created()) {
    report("cannot create a directory for the notify socket: " + system_text(errno));
    return EXIT_SETUP_FAILED;
  }
  std::string notify_path = directory.path() + "/notify";
  Fd notify(bind_notify_socket(notify_path));
  if (notify.get() < 0) {
    report("cannot bind the notify socket " + notify_path + ": " + system_text(errno));
    return EXIT_SETUP_FAILED;
  }

  pid_t service = 0;
  std::string binary = service_command.front();
  if (int error =
          spawn_service(std::move(service_command), service_environment(notify_path), service);
      error != 0) {
    report("cannot start " + binary + ": " + system_text(error));
    return EXIT_SETUP_FAILED;
  }

  bool ready = false;
  for (;;) {
    pollfd watched[] = {{signals.get(), POLLIN, 0}, {notify.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      report("poll failed: " + system_text(errno));
      ::kill(service, SIGTERM);
      return EXIT_SETUP_FAILED;
    }

    if (watched[1].revents & POLLIN) {
      char message[4096];
      ssize_t received;
      while ((received = ::recv(notify.get(), message, sizeof message, 0)) >= 0) {
        if (!ready && reports_ready(std::string_view(message, static_cast<size_t>(received)))) {
          ready = true;
          report(std::string(SERVICE_DISPLAY_NAME) + " is running (pid " + std::to_string(service) +
                 ") on " + std::string(SERVICE_URL));
        }
      }
    }

    if (watched[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (::read(signals.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      switch (static_cast<int>(info.ssi_signo)) {
        case SIGINT:
        case SIGTERM:
          ::kill(service, SIGTERM);
          break;
        case SIGHUP:
          ::kill(service, SIGHUP);
          break;
        case SIGCHLD: {
          // SIGCHLDs coalesce, so ask rather than count.
          int status = 0;
          if (::waitpid(service, &status, WNOHANG) == service) {
            // Gone before the report, so that whoever reads it finds nothing left behind.
            directory.remove();
            report(describe_end(status));
            return exit_code_for(status);
          }
          break;
        }
        default:
          break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> service_command(argv + 1, argv + argc);
  if (!service_command.empty() && (service_command[0] == "-h" || service_command[0] == "--help")) {
    std::fprintf(stdout,
                 "usage: %s [SERVICE_BINARY [ARGS...]]\n"
                 "Starts SERVICE_BINARY (default: %s beside this program) as its service "
                 "manager would.\n",
                 argv[0], std::string(SERVICE_BINARY_NAME).c_str());
    return 0;
  }
  if (!service_command.empty() && service_command[0].empty()) {
    report("the service binary must not be an empty name");
    return EXIT_USAGE;
  }
  if (service_command.empty()) service_command.push_back(default_service_binary());
  return run(std::move(service_command));
}
