#pragma once
// The app's credentials in the keychain: generic-password items of the
// service MacPolicy::keychainService, one per account name
// ("native-session-v1", "native-setup-pending-v1"), kept in the user's login
// collection on this machine only. Stateless; every call asks the keychain.

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include "platform/keychain/keychain.h"
#include "shared/secret.h"

namespace harbrix {

class CredentialStore {
 public:
  CredentialStore() = delete;

  // A keychain call that failed; `status` is the keychain's code, unchanged
  // (see platform/keychain/keychain.h). Not-found is never a failure.
  class Failure : public std::exception {
   public:
    explicit Failure(std::int32_t status) noexcept : status(status) {}
    const char* what() const noexcept override;

    friend bool operator==(const Failure& a, const Failure& b) noexcept {
      return a.status == b.status;
    }

    std::int32_t status;
  };

  // The item of the account: the keychain service and the account name. The
  // item class (generic password), this-machine-only storage and the
  // collection are fixed by the keychain itself. Borrows `account`.
  static platform::KeychainQuery query(std::string_view account);

  // The item's bytes; none when the account has no item. Throws Failure.
  static std::optional<Secret> load(std::string_view account);

  // Replaces the item's value, or creates the item when there is none.
  // Throws Failure; a failed update is not followed by a creation.
  static void save(const Secret& data, std::string_view account);
};

}  // namespace harbrix
