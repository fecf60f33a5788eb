#pragma once
// The seam through which the app model reaches the keychain. The app uses
// SystemCredentialVault; tests put an in-memory vault in its place.

#include <optional>
#include <string_view>

#include "shared/secret.h"

namespace harbrix {

class MacCredentialVault {
 public:
  virtual ~MacCredentialVault() = default;

  // The item's bytes, or none when the account has no item. Throws
  // CredentialStore::Failure.
  virtual std::optional<Secret> load(std::string_view account) = 0;
  // Creates or replaces the item. Throws CredentialStore::Failure.
  virtual void save(const Secret& data, std::string_view account) = 0;
  // Deletes the item; deleting one that does not exist succeeds. Throws
  // CredentialStore::Failure.
  virtual void remove(std::string_view account) = 0;
};

}  // namespace harbrix
