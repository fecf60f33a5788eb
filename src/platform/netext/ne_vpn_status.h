#pragma once
// The connection status of a VPN profile, with the platform's numbering.

#include <cstdint>

namespace harbrix::platform {

enum class NEVPNStatus : std::int32_t {
  invalid = 0,        // no such profile (removed, or never saved)
  disconnected = 1,   // no provider runs for the profile
  connecting = 2,     // provider started, its start not yet completed
  connected = 3,      // the provider completed its start without error
  reasserting = 4,    // not produced by this service; kept for the numbering
  disconnecting = 5,  // stop asked; waiting for the provider or the stop bound
};

// The reasons a provider is stopped.
enum class NEProviderStopReason : std::int32_t {
  none = 0,
  userInitiated = 1,
  providerFailed = 2,
  noNetworkAvailable = 3,
  unrecoverableNetworkChange = 4,
  providerDisabled = 5,
  authenticationCanceled = 6,
  configurationFailed = 7,
  idleTimeout = 8,
  configurationDisabled = 9,
  configurationRemoved = 10,
  superceded = 11,
  userLogout = 12,
  userSwitch = 13,
  connectionFailed = 14,
  sleep = 15,
  appUpdate = 16,
};

}  // namespace harbrix::platform
