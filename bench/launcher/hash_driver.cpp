// Times service::hub::file_sha256_hex on one file. Usage: hash_driver FILE ROUNDS
// Prints the best wall time in seconds and the digest.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/hub/expected_sha256.h"
#include "service/hub/verification.h"

namespace service::hub {
const std::string_view EXPECTED_SHA256 =
    "0000000000000000000000000000000000000000000000000000000000000000";
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int rounds = std::atoi(argv[2]);
  double best = 1e30;
  std::string digest;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    digest = service::hub::file_sha256_hex(argv[1]);
    auto t1 = std::chrono::steady_clock::now();
    double s = std::chrono::duration<double>(t1 - t0).count();
    if (s < best) best = s;
  }
  std::printf("%.6f %s\n", best, digest.c_str());
  return digest.empty() ? 1 : 0;
}
