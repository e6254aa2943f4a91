// Median time of file_sha256_hex on PROGRAM and of a bare posix_spawn of it (until
// posix_spawn returns, i.e. the program is executing), each over ROUNDS.
// Usage: spawn_driver PROGRAM ROUNDS    Prints: "<hash median s> <spawn median s>"
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "service/hub/expected_sha256.h"
#include "service/hub/verification.h"

namespace service::hub {
const std::string_view EXPECTED_SHA256 =
    "0000000000000000000000000000000000000000000000000000000000000000";
}

extern char** environ;
using Clock = std::chrono::steady_clock;

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int rounds = std::atoi(argv[2]);
  std::vector<double> hash, spawn;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto digest = service::hub::file_sha256_hex(argv[1]);
    auto t1 = Clock::now();
    if (digest.empty()) return 1;
    hash.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  for (int i = 0; i < rounds; ++i) {
    char* args[] = {argv[1], nullptr};
    pid_t pid;
    auto t0 = Clock::now();
    if (::posix_spawn(&pid, argv[1], nullptr, nullptr, args, environ) != 0) return 1;
    auto t1 = Clock::now();
    spawn.push_back(std::chrono::duration<double>(t1 - t0).count());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::printf("%.9f %.9f\n", median(hash), median(spawn));
  return 0;
}
