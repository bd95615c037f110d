/*
 * Computes SHA-256 over a stream of byte spans with an OpenSSL digest context held behind the
 * state pointer. The constructor allocates and starts the context, update feeds bytes, and finish
 * returns the digest. A moved-from object fails its checks.
 */
#include <openssl/evp.h>

#include "util/error.h"
#include "platform/sha256.h"

namespace vorn::platform {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {

void start(EVP_MD_CTX* ctx) { VORN_CHECK(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1, "SHA-256 init failed"); }

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  VORN_CHECK(state_->ctx != nullptr, "SHA-256 context allocation failed");
  start(state_->ctx);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const uint8_t> bytes) {
  VORN_CHECK(state_ != nullptr, "SHA-256 used after move");
  // An empty span skips the call, whose data() may be null.
  if (bytes.empty()) return;
  VORN_CHECK(EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) == 1, "SHA-256 update failed");
}

Sha256Digest Sha256::finish() {
  VORN_CHECK(state_ != nullptr, "SHA-256 used after move");
  Sha256Digest out{};
  unsigned int len = 0;
  VORN_CHECK(EVP_DigestFinal_ex(state_->ctx, out.data(), &len) == 1 && len == out.size(), "SHA-256 final failed");
  // Restarts the context so the same object can hash a new message.
  start(state_->ctx);
  return out;
}

}  // namespace vorn::platform
