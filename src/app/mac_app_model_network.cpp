// The network path: each report of the path monitor is reduced to a
// signature ("true:eth0,wlan0": whether the path is usable, then the sorted
// names of the Wi-Fi, wired and cellular interfaces in use) and handed to the
// main thread. While a connection is wanted, a changed signature takes the
// tunnel down and connects again after a short wait, once no other operation
// runs.
//
// The reconnect belongs to the intent it was started under: a disconnect, a
// new attempt, the account's deletion or the setting switched off give it up
// at its next wait.

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <algorithm>
#include <utility>

#include "app/connection_failure.h"
#include "app/mac_app_model.h"
#include "platform/pathmonitor/path_monitor.h"
#include "tasks/sleep.h"

namespace harbrix {

namespace {

using platform::InterfaceType;
using platform::NEVPNStatus;
using platform::PathReport;

bool isDown(NEVPNStatus status) {
  return status == NEVPNStatus::invalid || status == NEVPNStatus::disconnected;
}

}  // namespace

std::string MacAppModel::networkSignature(const PathReport& report) {
  std::vector<std::string> names;
  for (const platform::PathInterface& interface : report.interfaces) {
    if (interface.type == InterfaceType::wifi || interface.type == InterfaceType::wired ||
        interface.type == InterfaceType::cellular) {
      names.push_back(interface.name);
    }
  }
  std::sort(names.begin(), names.end());
  std::string signature = report.usable ? "true:" : "false:";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) signature += ',';
    signature += names[i];
  }
  return signature;
}

void MacAppModel::startNetworkObservation() {
  // Runs on the monitor's thread and touches no model state: the report goes
  // to the main thread, where the model may already be gone.
  platform::PathMonitoring::Handler handler =
      [model = QPointer<MacAppModel>(this)](const PathReport& report) {
        std::string signature = networkSignature(report);
        const bool available = report.usable;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [model, signature = std::move(signature), available] {
              if (model) model->networkChanged(signature, available);
            },
            Qt::QueuedConnection);
      };
  if (pathMonitorFactory_) {
    pathMonitor_ = pathMonitorFactory_(std::move(handler));
  } else {
    pathMonitor_ =
        std::make_unique<platform::PathMonitor>(platform::PathMonitorOptions{}, std::move(handler));
  }
  // A monitor that cannot watch leaves the reconnect without reports; the
  // rest of the app works on.
  pathMonitor_->start();
}

void MacAppModel::networkChanged(const std::string& signature, bool available) {
  const std::optional<std::string> old = std::exchange(networkSignature_, signature);
  // The first report only records the network the app started on.
  if (!old || *old == signature) return;
  if (!wantsConnection_ || !settings_.reconnectOnNetworkChange) return;
  // A newer change replaces a pending reconnect.
  networkTask_.cancel();
  // The report that brings the network back has another signature and
  // starts one.
  if (!available) return;
  const QUuid intent = connectionIntent_;
  networkTask_ = spawn(
      [model = QPointer<MacAppModel>(this), intent, delay = timing_.reconnectDelay]() -> Task<> {
        try {
          co_await sleepFor(delay);
        } catch (const CancellationError&) {
          co_return;
        }
        if (!model) co_return;
        co_await model->reconnect(intent);
      });
}

bool MacAppModel::reconnectWanted(const QUuid& intent) const {
  return !isCancelled() && wantsConnection_ && connectionIntent_ == intent &&
         settings_.reconnectOnNetworkChange;
}

Task<> MacAppModel::reconnect(QUuid intent) {
  try {
    co_await cancelBackgroundRefresh();
    // Lets a running operation finish first. An attempt counts until its
    // own end has cleared its handle, which comes after the wrapper is free:
    // a take-down in between would leave the tunnel down, the attempt's
    // handle refusing the connection that should follow.
    while (busy_ || connectionTask_) {
      if (!reconnectWanted(intent)) co_return;
      co_await sleepFor(timing_.reconnectBusyPoll);
    }
    if (!reconnectWanted(intent)) co_return;

    bool tookDown = false;
    co_await cancelBackgroundRefresh();
    Work work = [this, intent, &tookDown]() -> Task<> { co_await takeDown(intent, tookDown); };
    co_await runWork(false, std::move(work));
    if (tookDown && reconnectWanted(intent) && !error_) co_await connectVPN();
  } catch (const CancellationError&) {
    // Given up: a newer change, a disconnect or the setting won.
  }
}

Task<> MacAppModel::takeDown(QUuid intent, bool& tookDown) {
  const auto stale = [this, &intent] { return !wantsConnection_ || connectionIntent_ != intent; };
  co_await tunnel_->refresh();
  if (stale()) throw CancellationError();
  if (isDown(tunnel_->status())) {
    tookDown = true;
    co_return;
  }
  co_await tunnel_->disconnectTunnel();
  const auto deadline = std::chrono::steady_clock::now() + timing_.disconnectLimit;
  for (;;) {
    checkCancellation();
    if (stale()) throw CancellationError();
    co_await tunnel_->refresh();
    if (isDown(tunnel_->status())) {
      tookDown = true;
      co_return;
    }
    co_await sleepFor(timing_.disconnectPoll);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  // The status as last read: no further refresh.
  if (!isDown(tunnel_->status())) throw ConnectionFailure::disconnectTimeout();
  tookDown = true;
}

}  // namespace harbrix
