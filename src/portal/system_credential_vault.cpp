/*
 * Implements the keychain-backed vault: load and save go straight to CredentialStore, and remove
 * calls the platform keychain with the store's own query for the account.
 */
#include "portal/system_credential_vault.h"

#include "platform/keychain/keychain.h"
#include "portal/credential_store.h"

namespace harbrix {

std::optional<Secret> SystemCredentialVault::load(std::string_view account) {
  return CredentialStore::load(account);
}

void SystemCredentialVault::save(const Secret& data, std::string_view account) {
  CredentialStore::save(data, account);
}

void SystemCredentialVault::remove(std::string_view account) {
  // The keychain already treats a missing item as removed.
  const platform::KeychainStatus status = platform::keychainRemove(CredentialStore::query(account));
  // Any other status becomes a CredentialStore::Failure that carries it.
  if (status != platform::keychain_status::success) {
    throw CredentialStore::Failure(status);
  }
}

}  // namespace harbrix
