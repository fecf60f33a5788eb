#include "portal/credential_store.h"

#include "shared/mac_policy.h"

namespace harbrix {

namespace ks = platform::keychain_status;

const char* CredentialStore::Failure::what() const noexcept { return "keychain operation failed"; }

platform::KeychainQuery CredentialStore::query(std::string_view account) {
  return {MacPolicy::keychainService, account};
}

std::optional<QByteArray> CredentialStore::load(std::string_view account) {
  platform::KeychainRead read = platform::keychainLoad(query(account));
  if (read.status == ks::itemNotFound) {
    return std::nullopt;
  }
  if (read.status != ks::success) {
    throw Failure(read.status);
  }
  if (!read.value) {
    throw Failure(ks::success);
  }
  const auto bytes = read.value->bytes();
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

void CredentialStore::save(const QByteArray& data, std::string_view account) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                            static_cast<std::size_t>(data.size()));
  const platform::KeychainStatus status = platform::keychainSave(query(account), bytes);
  if (status != ks::success) {
    throw Failure(status);
  }
}

}  // namespace harbrix
