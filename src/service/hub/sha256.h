// SHA-256 (FIPS 180-4), computed incrementally.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace service::hub {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Loads what computing a digest needs (the system's SHA-256 implementation) ahead of the
// first digest, which would otherwise pay milliseconds for it. Calling it again does nothing.
void prepare_sha256();

// 64 lowercase hex digits, most significant byte first.
std::string to_hex(const Sha256Digest& digest);

}  // namespace service::hub
