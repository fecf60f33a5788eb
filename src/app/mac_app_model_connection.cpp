// Bringing the VPN up and down: the connect control's toggle, the connection
// attempt with its service requests, the disconnect with its bounded wait,
// the change of server and the removal of the VPN set-up.
//
// An attempt runs in a task of its own (`connectionTask_`) under the work id
// and intent it was started with. A disconnect, stop() or an unauthorized
// reply gives `connectionIntent_` a new value, and the attempt's checks after
// every wait then end it with CancellationError, for which nothing is shown.

#include <QPointer>
#include <chrono>

#include "app/connection_failure.h"
#include "app/mac_app_model.h"
#include "portal/portal_failure.h"
#include "tasks/sleep.h"

namespace harbrix {

namespace {

using platform::NEVPNStatus;

bool isUp(NEVPNStatus status) {
  return status == NEVPNStatus::connecting || status == NEVPNStatus::connected ||
         status == NEVPNStatus::reasserting;
}

bool isDown(NEVPNStatus status) {
  return status == NEVPNStatus::invalid || status == NEVPNStatus::disconnected;
}

}  // namespace

Task<> MacAppModel::toggleVPN() {
  if (connecting_ || isUp(tunnel_->status())) {
    co_await disconnectVPN();
  } else {
    co_await connectVPN();
  }
}

Task<> MacAppModel::connectVPN() {
  co_await cancelBackgroundRefresh();
  // A caller cancelled meanwhile (a reconnect that a disconnect gave up)
  // starts nothing either.
  if (connectionTask_ || busy_ || isCancelled()) co_return;
  const QUuid id = QUuid::createUuid();
  connectionIntent_ = id;
  wantsConnection_ = true;
  connectionWorkID_ = id;
  setConnecting(true);

  const TaskHandle task = spawn([model = QPointer<MacAppModel>(this), id]() -> Task<> {
    if (!model) co_return;
    MacAppModel* self = model.data();
    co_await self->cancelBackgroundRefresh();
    Work work = [self, id]() -> Task<> { co_await self->connectWork(id); };
    co_await self->runWork(false, std::move(work));
  });
  connectionTask_ = task;
  co_await task.join();

  if (connectionWorkID_ != id) co_return;
  connectionTask_ = TaskHandle();
  setConnecting(false);
  if (connectionIntent_ == id && error_) wantsConnection_ = false;
}

void MacAppModel::checkStillCurrent(const QUuid& id, const QUuid& generation) const {
  checkCancellation();
  if (generation_ != generation || connectionIntent_ != id || !wantsConnection_) {
    throw CancellationError();
  }
}

Task<> MacAppModel::connectWork(QUuid id) {
  co_await tunnel_->refresh();
  // Already on or coming up: nothing to request.
  if (isUp(tunnel_->status())) co_return;
  if (!session_) throw PortalFailure::invalidRequest();
  MacSession session = session_->clone();
  const std::optional<MacRegion> chosen = selectedRegion();
  if (!chosen) throw PortalFailure::invalidRequest();
  const MacRegion server = *chosen;
  const QUuid generation = generation_;
  if (!ConnectionSettings::supports(settings_.transport, server.server_type)) {
    throw ConnectionFailure::protocolUnavailable();
  }
  checkStillCurrent(id, generation);

  co_await installer_->ensureReady();
  checkStillCurrent(id, generation);

  const MacDevice device = co_await portal_->registerDevice(session.clone(), server.id);
  checkStillCurrent(id, generation);
  if (device.id < 1) throw PortalFailure::invalidResponse();
  if (device.active_server_id != server.id) {
    co_await portal_->switchServer(session.clone(), device.id, server.id);
    checkStillCurrent(id, generation);
  }

  const PortalClient::Configuration reply =
      co_await portal_->configuration(session.clone(), device.id, server.id);
  checkStillCurrent(id, generation);
  const std::optional<Secret>& text = reply.config_text ? reply.config_text : reply.config;
  if (!text) throw PortalFailure::invalidResponse();
  // The user may have changed the protocol during the requests.
  if (!ConnectionSettings::supports(settings_.transport, server.server_type)) {
    throw ConnectionFailure::protocolUnavailable();
  }
  Secret configuration = settings_.configuration(text->view());

  session.selectedServer = server.id;
  adopt(session);
  // `generation` was replaced just now; only cancellation is left to test.
  checkCancellation();
  const bool extensionReady = installer_->state() == ExtensionStatus::ready();
  co_await tunnel_->connectTunnel(std::move(configuration), extensionReady);
}

Task<> MacAppModel::disconnectVPN() {
  networkTask_.cancel();
  wantsConnection_ = false;
  connectionIntent_ = QUuid::createUuid();
  if (connectionTask_) {
    const TaskHandle task = connectionTask_;
    task.cancel();
    co_await task.join();
  }
  // A reconnect that was taking the tunnel down would otherwise keep the
  // wrapper busy, and this disconnect would leave the tunnel as it is. Once
  // cancelled it ends at its next wait (its attempt, if any, was the task
  // awaited above).
  const TaskHandle reconnecting = networkTask_;
  co_await reconnecting.join();
  connectionTask_ = TaskHandle();
  setConnecting(false);
  co_await cancelBackgroundRefresh();
  Work work = [this]() -> Task<> { co_await disconnectWork(); };
  co_await runWork(false, std::move(work));
}

Task<> MacAppModel::disconnectWork() {
  co_await tunnel_->disconnectTunnel();
  const auto deadline = std::chrono::steady_clock::now() + timing_.disconnectLimit;
  for (;;) {
    co_await tunnel_->refresh();
    if (isDown(tunnel_->status())) co_return;
    co_await sleepFor(timing_.disconnectPoll);
    if (std::chrono::steady_clock::now() >= deadline) throw ConnectionFailure::disconnectTimeout();
  }
}

void MacAppModel::invalidateConnectionIntent() {
  wantsConnection_ = false;
  connectionIntent_ = QUuid::createUuid();
  connectionTask_.cancel();
  networkTask_.cancel();
}

Task<> MacAppModel::chooseRegion(std::int64_t id) {
  co_await cancelBackgroundRefresh();
  const bool listed = std::any_of(regions_.begin(), regions_.end(),
                                  [id](const MacRegion& region) { return region.id == id; });
  if (!listed || selectedServer_ == id) {
    setPage(Page::home);
    co_return;
  }
  const bool reconnect = wantsConnection_ || isUp(tunnel_->status());
  if (reconnect) co_await disconnectVPN();
  // A disconnect that timed out leaves the tunnel going down: nothing changes.
  if (busy_ || !isDown(tunnel_->status())) co_return;
  co_await cancelBackgroundRefresh();
  Work work = [this, id]() -> Task<> {
    if (session_) {
      MacSession session = session_->clone();
      session.selectedServer = id;
      adopt(session);
    }
    setSelectedServer(id);
    setPage(Page::home);
    co_return;
  };
  co_await runWork(false, std::move(work));
  if (reconnect && !error_) co_await connectVPN();
}

Task<> MacAppModel::removeVPN() {
  if (connecting_) co_await disconnectVPN();
  wantsConnection_ = false;
  co_await cancelBackgroundRefresh();
  Work work = [this]() -> Task<> {
    // Fails while the tunnel is not down: the user disconnects first.
    co_await tunnel_->removeOwnedProfile();
    installer_->deactivate();
  };
  co_await runWork(false, std::move(work));
}

}  // namespace harbrix
