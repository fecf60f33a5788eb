#pragma once
// What the app model uses of the tunnel controller: the connection status, the
// counter rates and the profile operations. The model holds the controller only
// through this interface, so its flows can be driven by a fake in tests.

#include <QObject>
#include <string>

#include "platform/netext/ne_vpn_status.h"
#include "shared/secret.h"
#include "tasks/task.h"

namespace harbrix {

class TunnelDriving : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~TunnelDriving() override = default;

  // The connection status as last read; disconnected without a profile.
  virtual platform::NEVPNStatus status() const = 0;
  // Megabits per second from the tunnel's sent and received bytes.
  virtual double uploadMbps() const = 0;
  virtual double downloadMbps() const = 0;

  // Reloads the profile and the status. Throws while another profile
  // operation runs.
  virtual Task<> refresh() = 0;
  // Reads the status and, while connected, the counters. Never throws.
  virtual Task<> sample() = 0;
  // Writes and saves the profile and starts the tunnel with `configuration`
  // (already rewritten for the user's settings). `extensionReady` is the
  // installer's state as the caller read it.
  virtual Task<> connectTunnel(Secret configuration, bool extensionReady) = 0;
  // Asks the system to stop the tunnel; does not wait for it to go down.
  virtual Task<> disconnectTunnel() = 0;
  // Removes the app's profile; nothing to do without one.
  virtual Task<> removeOwnedProfile() = 0;

 signals:
  // Fires after every assignment to status, uploadMbps or downloadMbps, also
  // when the value stays the same.
  void changes();
};

}  // namespace harbrix
