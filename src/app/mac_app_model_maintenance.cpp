// The signed-in account's upkeep: its public name, showing its recovery code,
// replacing it on this machine by an account restored from a recovery code,
// and deleting it.

#include <QString>
#include <memory>

#include "app/mac_app_model.h"
#include "app/user_text.h"
#include "portal/credential_store.h"
#include "portal/portal_failure.h"

namespace harbrix {

namespace {

using platform::NEVPNStatus;

constexpr const char* kDisconnectBeforeRecoveryText =
    "Disconnect before restoring another account.";
constexpr const char* kDisconnectBeforeDeletionText =
    "Wait for the VPN to disconnect, then confirm account deletion again.";
constexpr const char* kLocalStorageText =
    "Your account was deleted, but its local storage could not be cleared. Restart and contact "
    "support before creating another account.";

// Recovery codes the service issues, in characters.
constexpr std::size_t kRecoveryCodeMin = 24;
constexpr std::size_t kRecoveryCodeMax = 128;

bool isDown(NEVPNStatus status) {
  return status == NEVPNStatus::invalid || status == NEVPNStatus::disconnected;
}

}  // namespace

Task<> MacAppModel::updateName(std::string name) {
  co_await cancelBackgroundRefresh();
  Work work = [this, name = std::move(name)]() -> Task<> { co_await saveName(name); };
  co_await runWork(false, std::move(work));
}

Task<> MacAppModel::saveName(std::string name) {
  if (!session_) throw PortalFailure::unauthorized();
  MacSession session = session_->clone();
  const QUuid generation = generation_;
  // The service decides about an empty result.
  const std::string sent = QString::fromStdString(trimmedUserText(name)).toLower().toStdString();
  const PortalClient::Name reply = co_await portal_->saveName(session.clone(), sent);
  if (generation_ != generation) throw CancellationError();
  // The service's form of the name, not the text sent.
  session.user.auto_public_name = reply.name;
  adopt(session);
}

void MacAppModel::showRecovery() {
  setRecoveryReceipt(session_ ? std::optional(session_->recoveryCode.clone()) : std::nullopt);
}

Task<> MacAppModel::recover(Secret code) {
  co_await cancelBackgroundRefresh();
  // Work is copyable; the code is not.
  Work work = [this, code = std::make_shared<const Secret>(std::move(code))]() -> Task<> {
    co_await recoverWork(code->clone());
  };
  co_await runWork(false, std::move(work));
}

Task<> MacAppModel::recoverWork(Secret code) {
  if (!isDown(tunnel_->status())) {
    setError(kDisconnectBeforeRecoveryText);
    co_return;
  }
  Secret trimmed = Secret::adopt(trimmedUserText(code.view()));
  const std::size_t length = characterCount(trimmed.view());
  if (length < kRecoveryCodeMin || length > kRecoveryCodeMax) {
    throw PortalFailure::invalidRequest();
  }
  const QUuid deviceID = QUuid::createUuid();
  const AccountReply reply = co_await portal_->recover(deviceID, std::move(trimmed));
  const MacSession session = MacSession::established(reply, deviceID);
  // The code the service issued now.
  setRecoveryReceipt(session.recoveryCode.clone());
  adopt(session);
  setPage(Page::home);
  co_await refreshAccount();
}

Task<> MacAppModel::deleteAccount() {
  if (connecting_) co_await disconnectVPN();
  // No reconnect may start during the deletion.
  wantsConnection_ = false;
  co_await cancelBackgroundRefresh();
  Work work = [this]() -> Task<> { co_await deleteWork(); };
  co_await runWork(false, std::move(work));
}

Task<> MacAppModel::deleteWork() {
  if (!session_) throw PortalFailure::unauthorized();
  const MacSession session = session_->clone();
  co_await tunnel_->refresh();
  if (!isDown(tunnel_->status())) {
    co_await tunnel_->disconnectTunnel();
    setError(kDisconnectBeforeDeletionText);
    co_return;
  }
  const QUuid generation = generation_;
  const PortalClient::Deletion reply = co_await portal_->deleteAccount(session.clone());
  if (!reply.deleted || generation_ != generation) throw PortalFailure::invalidResponse();

  // The account is gone on the service: the local state is cleared whatever
  // the keychain says, and a session left in it blocks a new set-up.
  bool removalFailed = false;
  try {
    vault_->remove(kSessionItem);
  } catch (const CredentialStore::Failure&) {
    removalFailed = true;
  }
  generation_ = QUuid::createUuid();
  setSession(std::nullopt);
  setTicket(std::nullopt);
  setUnread(0);
  setRegions({});
  setRecoveryReceipt(std::nullopt);
  setPage(Page::home);
  bootstrapUncertain_ = removalFailed;
  if (removalFailed) setError(kLocalStorageText);
}

}  // namespace harbrix
