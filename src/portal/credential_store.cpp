/*
 * Wraps keychain reads and writes for one account name under the fixed keychain service, turning
 * non-success statuses into Failure.
 */
#include "portal/credential_store.h"

#include "shared/mac_policy.h"

namespace harbrix {

namespace ks = platform::keychain_status;

const char* CredentialStore::Failure::what() const noexcept {
  return "keychain operation failed";
}

platform::KeychainQuery CredentialStore::query(std::string_view account) {
  return {MacPolicy::keychainService, account};
}

std::optional<Secret> CredentialStore::load(std::string_view account) {
  platform::KeychainRead read = platform::keychainLoad(query(account));
  // A missing item is an ordinary empty result, not an error.
  if (read.status == ks::itemNotFound) {
    return std::nullopt;
  }
  if (read.status != ks::success) {
    throw Failure(read.status);
  }
  if (!read.value) {
    // A success status with no value is still raised, with status success.
    throw Failure(ks::success);
  }
  return std::move(read.value);
}

void CredentialStore::save(const Secret& data, std::string_view account) {
  const platform::KeychainStatus status = platform::keychainSave(query(account), data.bytes());
  if (status != ks::success) {
    throw Failure(status);
  }
}

}  // namespace harbrix
