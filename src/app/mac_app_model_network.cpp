// The network path: each report of the path monitor is reduced to a
// signature ("true:eth0,wlan0": whether the path is usable, then the sorted
// names of the Wi-Fi, wired and cellular interfaces in use) and handed to the
// main thread.

#include <QMetaObject>
#include <algorithm>

#include "app/mac_app_model.h"
#include "platform/pathmonitor/path_monitor.h"

namespace harbrix {

namespace {

using platform::InterfaceType;
using platform::PathReport;

std::string signatureOf(const PathReport& report) {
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

}  // namespace

void MacAppModel::startNetworkObservation() {
  // Runs on the monitor's thread and touches no model state; a report that
  // arrives after the model is gone is dropped with the queued call.
  platform::PathMonitoring::Handler handler = [this](const PathReport& report) {
    std::string signature = signatureOf(report);
    const bool available = report.usable;
    QMetaObject::invokeMethod(
        this,
        [this, signature = std::move(signature), available] {
          networkChanged(signature, available);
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
  (void)available;
  // Only the signature is kept for now; the reconnect after a change is
  // not built yet.
  networkSignature_ = signature;
}

Task<> MacAppModel::reconnect(QUuid intent) {
  (void)intent;
  co_return;
}

}  // namespace harbrix
