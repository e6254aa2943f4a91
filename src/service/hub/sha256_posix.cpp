#include <openssl/evp.h>

#include "service/common/fatal.h"
#include "service/hub/sha256.h"

namespace service::hub {
namespace {

// Fetched once: the first fetch initialises libcrypto and loads its default provider, and
// every implicit fetch (EVP_sha256() in each init) looks the method up again.
const EVP_MD* sha256_method() {
  static const EVP_MD* const method = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    common::expect(fetched != nullptr, "cannot load the SHA-256 implementation");
    return fetched;
  }();
  return method;
}

}  // namespace

void prepare_sha256() {
  sha256_method();
}

struct Sha256::State {
  EVP_MD_CTX* context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  common::expect(state_->context != nullptr &&
                     EVP_DigestInit_ex(state_->context, sha256_method(), nullptr) == 1,
                 "cannot start a SHA-256 computation");
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(state_->context);
}

void Sha256::update(const void* data, std::size_t size) {
  common::expect(EVP_DigestUpdate(state_->context, data, size) == 1, "SHA-256 update failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  common::expect(
      EVP_DigestFinal_ex(state_->context, digest.data(), &length) == 1 && length == digest.size(),
      "SHA-256 finish failed");
  return digest;
}

}  // namespace service::hub
