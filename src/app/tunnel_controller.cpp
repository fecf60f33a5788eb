#include "app/tunnel_controller.h"

#include <QPointer>
#include <QTimer>
#include <utility>
#include <vector>

#include "app/counter_reply.h"
#include "app/platform_failure.h"
#include "shared/mac_policy.h"
#include "shared/provider_names.h"
#include "shared/secret.h"
#include "tasks/one_shot.h"

namespace harbrix {

using platform::NETunnelProviderManager;
using platform::NETunnelProviderProtocol;
using platform::NEVPNStatus;
using platform::PlatformError;
using Manager = std::shared_ptr<NETunnelProviderManager>;

namespace {

bool isDown(NEVPNStatus status) {
  return status == NEVPNStatus::invalid || status == NEVPNStatus::disconnected;
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Awaits one platform completion; its error is thrown as PlatformFailure.
template <typename Call>
Task<> completion(Call call) {
  OneShot<> done;
  call([finish = done.completer()](std::optional<PlatformError> error) {
    if (error) {
      finish.fail(std::make_exception_ptr(PlatformFailure(std::move(*error))));
    } else {
      finish();
    }
  });
  co_await done;
}

}  // namespace

const char* TunnelController::Failure::what() const noexcept {
  switch (case_) {
    case Case::busy:
      return "another VPN profile operation is running";
    case Case::notReady:
      return "the VPN extension is not ready";
  }
  return "tunnel controller failure";
}

// Clears `busy` on every exit of the operation that claimed it. The owner may
// destroy the controller while the operation waits (cancelling its task first
// or not); what resumes afterwards must not touch it, so every wait is
// followed by checkAlive() and `busy` is cleared only on a living controller.
class TunnelController::BusyScope {
 public:
  explicit BusyScope(TunnelController& controller) : controller_(&controller) {}
  ~BusyScope() {
    if (controller_) controller_->busy_ = false;
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

  // Ends the operation as cancelled once the controller is gone.
  void checkAlive() const {
    if (!controller_) throw CancellationError();
  }

 private:
  QPointer<TunnelController> controller_;
};

TunnelController::TunnelController(std::shared_ptr<platform::NEServiceConnection> service,
                                   std::chrono::milliseconds counterLimit, Clock clock,
                                   QObject* parent)
    : TunnelDriving(parent),
      service_(std::move(service)),
      counterLimit_(counterLimit),
      clock_(clock ? std::move(clock) : Clock(steadySeconds)) {}

TunnelController::~TunnelController() = default;

const std::shared_ptr<platform::NEServiceConnection>& TunnelController::service() {
  if (!service_) service_ = platform::NEServiceConnection::shared();
  return service_;
}

void TunnelController::claimBusy() {
  if (busy_) throw Failure::busy();
  busy_ = true;
}

void TunnelController::setStatus(NEVPNStatus status) {
  status_ = status;
  emit changes();
}

void TunnelController::setRates(double upload, double download) {
  downloadMbps_ = download;
  emit changes();
  uploadMbps_ = upload;
  emit changes();
}

void TunnelController::forgetCounters() {
  previous_.reset();
  setRates(0, 0);
}

Task<Manager> TunnelController::loadOwned() {
  using Loaded = std::vector<Manager>;
  OneShot<Loaded> loaded;
  NETunnelProviderManager::loadAllFromPreferences(
      service(),
      [finish = loaded.completer()](Loaded managers, std::optional<PlatformError> error) {
        if (error) {
          finish.fail(std::make_exception_ptr(PlatformFailure(std::move(*error))));
        } else {
          finish(std::move(managers));
        }
      });
  Loaded managers = co_await loaded;

  std::vector<std::optional<std::string>> providers;
  providers.reserve(managers.size());
  for (const auto& manager : managers) {
    if (manager->protocolConfiguration) {
      providers.emplace_back(
          manager->protocolConfiguration->providerBundleIdentifier.toStdString());
    } else {
      providers.emplace_back(std::nullopt);
    }
  }
  const auto index = MacPolicy::ownedProfileIndex(providers);
  co_return index ? managers[*index] : nullptr;
}

Task<> TunnelController::refresh() {
  claimBusy();
  BusyScope scope(*this);
  Manager owned = co_await loadOwned();
  scope.checkAlive();
  manager_ = owned;
  setStatus(owned ? owned->connection().status() : NEVPNStatus::disconnected);
}

Task<> TunnelController::connectTunnel(Secret configuration, bool extensionReady) {
  MacPolicy::validateEnvelope(configuration.view());
  if (!extensionReady) throw Failure::notReady();
  claimBusy();
  BusyScope scope(*this);

  Manager profile = co_await loadOwned();
  scope.checkAlive();
  if (!profile) profile = NETunnelProviderManager::create(service());
  checkCancellation();
  if (!isDown(profile->connection().status())) throw Failure::busy();

  // Replaces whatever the profile held.
  NETunnelProviderProtocol protocol;
  protocol.providerBundleIdentifier = qtext(MacPolicy::providerID);
  protocol.serverAddress = kServerAddress;
  protocol.disconnectOnSleep = false;
  protocol.providerConfiguration = std::nullopt;
  profile->protocolConfiguration = std::move(protocol);
  profile->localizedDescription = kDescription;
  profile->enabled = true;
  profile->onDemandEnabled = false;

  checkCancellation();
  co_await completion([&](auto done) { profile->saveToPreferences(std::move(done)); });
  scope.checkAlive();
  checkCancellation();
  co_await completion([&](auto done) { profile->loadFromPreferences(std::move(done)); });
  scope.checkAlive();
  manager_ = profile;
  checkCancellation();
  OneShot<std::optional<PlatformError>> started;
  profile->connection().startVPNTunnel(
      platform::singleOption(kConfigurationOption, configuration.clone()),
      [done = started.completer()](std::optional<PlatformError> error) { done(std::move(error)); });
  // From here on the tunnel may come up whatever the caller does, so the call
  // ends with the start's own outcome: a cancellation that cut this wait short
  // would report a tunnel coming up as stopped. The outcome is awaited in a
  // task of its own, which no cancellation of the caller's reaches.
  auto outcome = std::make_shared<std::optional<PlatformError>>();
  const TaskHandle waiter = spawn([started, outcome]() -> Task<> {
    OneShot<std::optional<PlatformError>> answer = started;
    *outcome = co_await answer;
  });
  co_await waiter.join();
  scope.checkAlive();
  if (*outcome) throw PlatformFailure(std::move(**outcome));
  // The status is read by the next sample or refresh.
}

Task<> TunnelController::disconnectTunnel() {
  claimBusy();
  BusyScope scope(*this);
  Manager owned = co_await loadOwned();
  scope.checkAlive();
  if (owned) owned->connection().stopVPNTunnel();
  manager_ = owned;
}

Task<> TunnelController::removeOwnedProfile() {
  claimBusy();
  BusyScope scope(*this);
  Manager owned = co_await loadOwned();
  scope.checkAlive();
  if (!owned) co_return;
  if (!isDown(owned->connection().status())) throw Failure::busy();
  co_await completion([&](auto done) { owned->removeFromPreferences(std::move(done)); });
  scope.checkAlive();
  manager_.reset();
  setStatus(NEVPNStatus::disconnected);
}

Task<> TunnelController::sample() {
  setStatus(manager_ ? manager_->connection().status() : NEVPNStatus::disconnected);
  if (status_ != NEVPNStatus::connected) {
    forgetCounters();
    co_return;
  }
  if (counterInFlight_ || !manager_) co_return;

  counterInFlight_ = true;
  // The owner may destroy the controller while the reply is awaited.
  const QPointer<TunnelController> alive(this);
  const Manager profile = manager_;  // kept while the request is out
  const CounterReply reply;
  const auto& request = HRXTransfer::request();
  const QByteArray message(reinterpret_cast<const char*>(request.data()),
                           static_cast<qsizetype>(request.size()));
  if (profile->connection().sendProviderMessage(
          message, [reply](std::optional<QByteArray> bytes) { reply.finish(std::move(bytes)); })) {
    reply.finish(std::nullopt);  // the send error itself is dropped
  }
  // Not tied to the controller: the wait ends by the limit even when it is gone.
  QTimer::singleShot(counterLimit_, Qt::PreciseTimer, [reply] { reply.finish(std::nullopt); });

  CounterReply::Bytes bytes;
  bool cancelled = false;
  try {
    bytes = co_await reply;
  } catch (const CancellationError&) {
    cancelled = true;
  }
  if (!alive) co_return;
  if (cancelled) {
    // The ticker is being stopped; its rates no longer matter.
    counterInFlight_ = false;
    co_return;
  }

  std::optional<HRXTransfer> transfer;
  if (bytes)
    transfer = HRXTransfer::decode(
        std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())));
  if (status_ != NEVPNStatus::connected || !transfer) {
    forgetCounters();
    counterInFlight_ = false;
    co_return;
  }

  const double now = clock_();
  if (previous_ && previous_->transfer.session == transfer->session &&
      transfer->rx >= previous_->transfer.rx && transfer->tx >= previous_->transfer.tx &&
      now > previous_->time) {
    const double elapsed = now - previous_->time;
    // Differences stay below 2^53, so they convert to double exactly.
    const auto received = static_cast<double>(transfer->rx - previous_->transfer.rx);
    const auto sent = static_cast<double>(transfer->tx - previous_->transfer.tx);
    setRates(sent * 8.0 / elapsed / 1'000'000.0, received * 8.0 / elapsed / 1'000'000.0);
  } else {
    setRates(0, 0);
  }
  previous_ = Sample{std::move(*transfer), now};
  counterInFlight_ = false;
}

}  // namespace harbrix
