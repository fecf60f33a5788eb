#pragma once
// The vault over the system keychain (CredentialStore).

#include "portal/mac_credential_vault.h"

namespace harbrix {

class SystemCredentialVault final : public MacCredentialVault {
 public:
  std::optional<QByteArray> load(std::string_view account) override;
  void save(const QByteArray& data, std::string_view account) override;
  void remove(std::string_view account) override;
};

}  // namespace harbrix
