#pragma once
// The seam between a running tunnel and the host's network configuration.
// Every call runs on the NetworkWorker's thread.

#include <functional>
#include <memory>
#include <string>

#include "platform/netext/network_settings.h"

namespace harbrix::platform {

class TunnelNetworkBackend {
 public:
  virtual ~TunnelNetworkBackend() = default;
  // Creates the device on first use and applies the settings; false with *error.
  virtual bool apply(const TunnelNetworkSettings& settings, std::string* error) = 0;
  // The device's descriptor (owned by the backend), -1 without a device.
  virtual int tunFd() const = 0;
  // Removes everything apply did, the device included. Idempotent.
  virtual void teardown() = 0;
};

using TunnelNetworkBackendFactory = std::function<std::unique_ptr<TunnelNetworkBackend>()>;

// The host's real configuration (TUN device, rtnetlink, DNS), or a backend
// whose apply always fails when the build has no network configuration library.
TunnelNetworkBackendFactory hostNetworkFactory(std::string interfaceName, std::string resolvConfPath);

}  // namespace harbrix::platform
