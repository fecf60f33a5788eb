/*
 * Gives each TunnelAdapterError case a fixed sentence, and builds an error's message from that
 * sentence, adding the detail and a nonzero code when they are present.
 */
#include "tunnel/tunnel_adapter_error.h"

namespace harbrix {

std::string_view failureText(TunnelAdapterError::Case c) noexcept {
  using Case = TunnelAdapterError::Case;
  // The return after the switch answers any value that matches none of the listed cases.
  switch (c) {
    case Case::invalidState:
      return "the tunnel is already starting or running";
    case Case::invalidDefinition:
      return "the tunnel definition needs exactly one peer with an endpoint";
    case Case::invalidNetworkSettings:
      return "the tunnel definition gives no usable network settings";
    case Case::dnsResolution:
      return "the endpoint's host name could not be resolved";
    case Case::setNetworkSettings:
      return "the tunnel's network settings could not be applied";
    case Case::setNetworkSettingsTimeout:
      return "the tunnel's network settings were not applied in time";
    case Case::cannotLocateTunnelFileDescriptor:
      return "the tunnel device's file descriptor could not be found";
    case Case::tunnelDevice:
      return "the engine could not use the tunnel device";
    case Case::engineConfiguration:
      return "the engine refused its configuration";
    case Case::engineStart:
      return "the engine could not start";
    case Case::engineRebind:
      return "the engine could not rebind its sockets";
    case Case::stopped:
      return "the tunnel was stopped while it started";
  }
  return "the tunnel adapter failed";
}

// The detail comes first and the code last; for example setNetworkSettings with code 5 and detail
// "d: m" reads "the tunnel's network settings could not be applied: d: m (5)", while an empty
// detail and a zero code leave the bare sentence.
TunnelAdapterError::TunnelAdapterError(Case c, std::int64_t code, std::string detail)
    : case_(c), code_(code), detail_(std::move(detail)), message_(failureText(c)) {
  if (!detail_.empty()) message_ += ": " + detail_;
  if (code_ != 0) message_ += " (" + std::to_string(code_) + ")";
}

}  // namespace harbrix
