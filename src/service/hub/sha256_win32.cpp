// SHA-256 through the system's cryptography primitives (BCrypt).
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <string>

#include "service/common/fatal.h"
#include "service/hub/sha256.h"

namespace service::hub {
namespace {

// One provider for the process: opening it is costly, and its handle may be shared by
// threads that each create their own hash.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    common::expect(
        BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0)),
        "cannot open the SHA-256 provider");
    return opened;
  }();
  return provider;
}

}  // namespace

void prepare_sha256() {
  sha256_provider();
}

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // The system allocates the hash object itself.
  common::expect(BCRYPT_SUCCESS(::BCryptCreateHash(sha256_provider(), &state_->hash, nullptr, 0,
                                                   nullptr, 0, 0)),
                 "cannot start a SHA-256 computation");
}

Sha256::~Sha256() {
  ::BCryptDestroyHash(state_->hash);
}

void Sha256::update(const void* data, std::size_t size) {
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));  // BCrypt only reads it
  while (size > 0) {
    auto piece = static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
    common::expect(BCRYPT_SUCCESS(::BCryptHashData(state_->hash, bytes, piece, 0)),
                   "SHA-256 update failed");
    bytes += piece;
    size -= piece;
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  common::expect(BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, digest.data(),
                                                   static_cast<ULONG>(digest.size()), 0)),
                 "SHA-256 finish failed");
  return digest;
}

}  // namespace service::hub
