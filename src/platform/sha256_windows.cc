#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "util/error.h"
#include "platform/sha256.h"

namespace vorn::platform {

namespace {

// The algorithm provider, opened on first use and kept for the life of the process.
BCRYPT_ALG_HANDLE provider() {
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    const NTSTATUS st = ::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    VORN_CHECK(BCRYPT_SUCCESS(st), "SHA-256 provider unavailable");
    return h;
  }();
  return alg;
}

BCRYPT_HASH_HANDLE new_hash() {
  BCRYPT_HASH_HANDLE h = nullptr;
  const NTSTATUS st = ::BCryptCreateHash(provider(), &h, nullptr, 0, nullptr, 0, 0);
  VORN_CHECK(BCRYPT_SUCCESS(st), "SHA-256 init failed");
  return h;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->hash = new_hash(); }

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const uint8_t> bytes) {
  VORN_CHECK(state_ != nullptr, "SHA-256 used after move");
  size_t done = 0;
  while (done < bytes.size()) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(bytes.size() - done, ULONG{1} << 30));
    // The input is only read; the parameter lacks const for historical reasons.
    const NTSTATUS st = ::BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data() + done), n, 0);
    VORN_CHECK(BCRYPT_SUCCESS(st), "SHA-256 update failed");
    done += n;
  }
}

Sha256Digest Sha256::finish() {
  VORN_CHECK(state_ != nullptr, "SHA-256 used after move");
  Sha256Digest out{};
  const NTSTATUS st = ::BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
  VORN_CHECK(BCRYPT_SUCCESS(st), "SHA-256 final failed");
  // A finished hash object cannot take more data: start a fresh one.
  ::BCryptDestroyHash(state_->hash);
  state_->hash = nullptr;
  state_->hash = new_hash();
  return out;
}

}  // namespace vorn::platform
