#pragma once
// The vault over the system keychain (CredentialStore).

#include "portal/mac_credential_vault.h"

namespace harbrix {

class SystemCredentialVault final : public MacCredentialVault {
 public:
  std::optional<Secret> load(std::string_view account) override;
  void save(const Secret& data, std::string_view account) override;
  void remove(std::string_view account) override;
};

}  // namespace harbrix
