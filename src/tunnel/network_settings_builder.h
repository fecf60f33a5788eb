#pragma once
// The tunnel's network settings derived from a tunnel definition: the
// interface addresses, the DNS servers and search domains, the MTU, and the
// included routes from the peers' allowed IPs.

#include "platform/netext/network_settings.h"
#include "tunnel/tunnel_definition.h"

namespace harbrix {

// - Addresses by family, each with its prefix length.
// - Routes: every allowed IP of every peer, host bits cleared, in order
//   (0.0.0.0/0 or ::/0 makes a full tunnel).
// - DNS servers as addresses; search domains in order, empty ones dropped
//   (they name no domain, and the service refuses them).
// - MTU only when set and not zero, less the transport padding S4 when that
//   is set, since every transport packet grows by it.
// Throws TunnelAdapterError(invalidNetworkSettings) when S4 leaves no room.
platform::TunnelNetworkSettings buildNetworkSettings(const TunnelDefinition& definition);

}  // namespace harbrix
