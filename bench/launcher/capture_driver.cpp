// Lines per second through the service's capture into its log, beside a bare pipe reader,
// both fed by the same writer program. Usage: capture_driver WRITER COUNT ROUNDS
// Prints: "<service lines/s> <bare lines/s>" (best of ROUNDS each).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "service/hub/child_slot.h"
#include "service/hub/expected_sha256.h"
#include "service/hub/log_buffer.h"
#include "service/hub/program_file.h"

namespace service::hub {
const std::string_view EXPECTED_SHA256 =
    "0000000000000000000000000000000000000000000000000000000000000000";
}

using Clock = std::chrono::steady_clock;

static double service_run(const std::string& writer, const std::string& count,
                          const std::string& final_line) {
  auto file = service::hub::open_program_file(writer);
  if (!file) {
    std::fprintf(stderr, "open_program_file failed\n");
    std::exit(1);
  }
  auto t0 = Clock::now();
  std::string failure = service::hub::launch_program(writer, count, std::move(*file));
  if (!failure.empty()) {
    std::fprintf(stderr, "launch failed: %s\n", failure.c_str());
    std::exit(1);
  }
  auto deadline = t0 + std::chrono::seconds(60);
  for (;;) {
    auto entries = service::hub::LogBuffer::instance().snapshot();
    if (!entries.empty()) {
      std::string_view last = entries.back();
      if (!last.empty() && last.back() == '\n') last.remove_suffix(1);
      if (last == final_line) break;
    }
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "service capture timed out\n");
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto t1 = Clock::now();
  service::hub::stop_child();
  return std::chrono::duration<double>(t1 - t0).count();
}

static double bare_run(const std::string& writer, const std::string& count,
                       const std::string& final_line) {
  std::mutex mutex;
  std::deque<std::string> log;
  auto t0 = Clock::now();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    char* args[] = {const_cast<char*>(writer.c_str()), const_cast<char*>(count.c_str()), nullptr};
    ::execv(writer.c_str(), args);
    _exit(127);
  }
  ::close(fds[1]);
  char buffer[8192];
  std::string partial;
  bool done = false;
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    const char* p = buffer;
    const char* end = buffer + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (!nl) {
        partial.append(p, end);
        break;
      }
      partial.append(p, nl);
      {
        std::lock_guard lock(mutex);
        if (log.size() == 100) log.pop_front();
        log.push_back(std::move(partial));
      }
      partial.clear();
      p = nl + 1;
    }
    std::lock_guard lock(mutex);
    if (!log.empty() && log.back() == final_line) {
      done = true;
      break;
    }
  }
  auto t1 = Clock::now();
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (!done) {
    std::fprintf(stderr, "bare reader missed the final line\n");
    return 0;
  }
  return std::chrono::duration<double>(t1 - t0).count();
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string writer = argv[1], count = argv[2];
  int rounds = std::atoi(argv[3]);
  double lines = std::atof(argv[2]) + 1;
  double best_service = 1e30, best_bare = 1e30;
  for (int i = 0; i < rounds; ++i) {
    // A tag unique to each run, so that a previous run's final line never matches.
    std::string arg = count + "r" + std::to_string(i) + "p" + std::to_string(::getpid());
    std::string final_line = "bench-final-line " + arg;
    double s = service_run(writer, arg, final_line);
    if (s > 0 && s < best_service) best_service = s;
    double b = bare_run(writer, arg, final_line);
    std::fprintf(stderr, "  round %d: service %.4f s, bare %.4f s\n", i + 1, s, b);
    if (b > 0 && b < best_bare) best_bare = b;
  }
  std::printf("%.0f %.0f %.4f %.4f\n", best_service < 1e30 ? lines / best_service : 0.0,
              best_bare < 1e30 ? lines / best_bare : 0.0, best_service, best_bare);
  return 0;
}
