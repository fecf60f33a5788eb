/*
 * Owns a copy of secret bytes and overwrites them with explicit_bzero before releasing them, both
 * on destruction and before taking another secret's bytes by move. A moved-from secret is left
 * empty.
 */
#include "platform/keychain/keychain.h"

#include <cstring>

namespace harbrix::platform {

KeychainSecret::KeychainSecret(std::span<const std::uint8_t> bytes)
    : bytes_(bytes.begin(), bytes.end()) {}

KeychainSecret::KeychainSecret(KeychainSecret&& other) noexcept
    : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

KeychainSecret& KeychainSecret::operator=(KeychainSecret&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

KeychainSecret::~KeychainSecret() { wipe(); }

void KeychainSecret::wipe() noexcept {
  if (!bytes_.empty()) {
    explicit_bzero(bytes_.data(), bytes_.size());
  }
  bytes_.clear();
}

}  // namespace harbrix::platform
