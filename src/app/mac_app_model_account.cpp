// The account across launches: the resume of the stored session, the set-up
// of a new account, taking a session into use and the refresh of the server
// list and unread count.
//
// Two keychain items carry the account: "native-session-v1" (the session's
// JSON, written by adopt) and "native-setup-pending-v1" (written just before a
// set-up request is sent, removed by adopt and after a refused set-up). The
// marker's presence means a set-up may have created an account on the
// service, so a new set-up is refused until a recovery succeeds.

#include <QPointer>
#include <algorithm>

#include "app/mac_app_model.h"
#include "app/user_text.h"
#include "portal/credential_store.h"
#include "portal/portal_failure.h"

namespace harbrix {

namespace {

using platform::NEVPNStatus;

constexpr const char* kSetupRefusedText =
    "An earlier setup may have created your account. Use recovery or contact support before "
    "creating another.";

bool isUp(NEVPNStatus status) {
  return status == NEVPNStatus::connecting || status == NEVPNStatus::connected ||
         status == NEVPNStatus::reasserting;
}

bool isDown(NEVPNStatus status) {
  return status == NEVPNStatus::invalid || status == NEVPNStatus::disconnected;
}

// The service refused the set-up, so it created no account.
bool setupRefused(const PortalFailure& failure) {
  if (failure.kind() != PortalFailure::Case::unavailable) return false;
  const int status = failure.status();
  return status == 400 || status == 404 || status == 422 || status == 429;
}

bool usable(const MacRegion& region) {
  return region.id > 0 && region.slot_eligible.value_or(true) &&
         region.server_category.value_or("vpn") == "vpn" &&
         (region.server_type == "wireguard" || region.server_type == "amneziawg");
}

}  // namespace

Task<> MacAppModel::resumeAccount() {
  bootstrapUncertain_ = true;
  setResumePending(true);
  co_await cancelBackgroundRefresh();
  Work work = [this]() -> Task<> { co_await resumeWork(); };
  co_await runWork(false, std::move(work));
  setLoaded(true);
  wantsConnection_ = isUp(tunnel_->status());
  if (settings_.autoConnect && session_ && !wantsConnection_ && !error_) {
    co_await connectVPN();
  }
}

Task<> MacAppModel::resumeWork() {
  const std::optional<Secret> stored = CredentialStore::load(kSessionItem);
  if (!stored) {
    bootstrapUncertain_ = CredentialStore::load(kSetupPendingItem).has_value();
    setResumePending(false);
    setLoaded(true);
    co_return;
  }
  // A text that is not JSON, or not a session, ends here with the general
  // text; the item stays.
  const MacSession storedSession = MacSession::decodeText(*stored);
  const AccountReply reply = co_await portal_->resume(storedSession.clone());
  adopt(storedSession.resumed(reply));
  co_await tunnel_->refresh();
  co_await refreshAccount();
  setLoaded(true);
}

Task<> MacAppModel::retryResume() {
  if (!resumePending_ || busy_) co_return;
  co_await resumeAccount();
}

Task<> MacAppModel::createAccount(std::string name) {
  co_await cancelBackgroundRefresh();
  Work work = [this, name = std::move(name)]() -> Task<> { co_await setupWork(name); };
  co_await runWork(false, std::move(work));
}

Task<> MacAppModel::setupWork(std::string name) {
  if (session_ || bootstrapUncertain_) {
    setError(kSetupRefusedText);
    co_return;
  }
  const QUuid pending = QUuid::createUuid();
  // The standard upper-case form.
  CredentialStore::save(Secret(pending.toString(QUuid::WithoutBraces).toUpper().toStdString()),
                        kSetupPendingItem);
  bootstrapUncertain_ = true;

  std::optional<AccountReply> reply;
  std::optional<PortalFailure> refused;
  try {
    reply = co_await portal_->bootstrap(pending);
  } catch (const PortalFailure& failure) {
    // Any other failure keeps the marker: the service may have made the account.
    if (!setupRefused(failure)) throw;
    refused = failure;
  }
  if (refused) {
    vault_->remove(kSetupPendingItem);
    bootstrapUncertain_ = false;
    throw *refused;
  }

  const MacSession session = MacSession::established(*reply, pending);
  // Shown by the recovery sheet if the session cannot be stored.
  setRecoveryReceipt(session.recoveryCode.clone());
  adopt(session);
  setRecoveryReceipt(std::nullopt);
  if (!trimmedUserText(name).empty()) co_await saveName(name);
  co_await refreshAccount();
}

void MacAppModel::adopt(const MacSession& session) {
  CredentialStore::save(session.encodeText(), kSessionItem);
  generation_ = QUuid::createUuid();
  setSession(session.clone());
  setSelectedServer(session.selectedServer);
  vault_->remove(kSetupPendingItem);
  bootstrapUncertain_ = false;
  setResumePending(false);
}

Task<> MacAppModel::refreshAccount() {
  if (!session_) co_return;
  const MacSession session = session_->clone();
  const QUuid generation = generation_;
  std::vector<MacRegion> servers = co_await portal_->servers(session.clone());
  const PortalClient::Unread unread = co_await portal_->unreadCount(session.clone());
  checkCancellation();
  if (generation_ != generation || unread.unread < 0) throw PortalFailure::invalidResponse();

  std::erase_if(servers, [](const MacRegion& region) { return !usable(region); });
  setRegions(std::move(servers));
  setUnread(unread.unread);

  const bool listed = selectedServer_ &&
                      std::any_of(regions_.begin(), regions_.end(),
                                  [this](const MacRegion& r) { return r.id == *selectedServer_; });
  // While the tunnel is up or going down, the server it uses stays chosen.
  if (!listed && isDown(tunnel_->status())) {
    setSelectedServer(regions_.empty() ? std::nullopt : std::optional(regions_.front().id));
  }
}

Task<> MacAppModel::refresh() {
  co_await cancelBackgroundRefresh();
  Work work = [this]() -> Task<> { co_await refreshAccount(); };
  co_await runWork(false, std::move(work));
}

}  // namespace harbrix
