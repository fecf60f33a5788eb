#pragma once
// The seam between a running tunnel and the host's network configuration.
// Every call runs on the NetworkWorker's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/netext/network_settings.h"
#include "platform/service/service_options.h"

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

// Makes the backend of one tunnel whose provider runs as `providerUid`.
using TunnelNetworkBackendFactory =
    std::function<std::unique_ptr<TunnelNetworkBackend>(std::uint32_t providerUid)>;

// The host's real configuration (TUN device, rtnetlink, DNS), each change
// written to the journal in the state folder before it is made.
TunnelNetworkBackendFactory hostNetworkFactory(const ServiceOptions& options);

// Undoes what a netextd that ended without teardown (killed, crashed) left
// of its tunnel's network set-up, as its journal says; to be called before
// anyone is served. A one-line description of a problem (a damaged journal,
// which is then set aside), nullopt when there was none.
std::optional<std::string> recoverHostNetwork(const ServiceOptions& options);

}  // namespace harbrix::platform
