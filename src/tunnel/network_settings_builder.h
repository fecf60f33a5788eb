#pragma once
// The tunnel's network settings derived from a tunnel definition: the
// interface addresses, the DNS servers and search domains, the MTU, and the
// included routes from the peers' allowed IPs.

#include <cstdint>
#include <optional>

#include "platform/netext/network_settings.h"
#include "tunnel/tunnel_definition.h"

namespace harbrix {

// - Addresses by family, each with its prefix length.
// - Routes: every allowed IP of every peer, host bits cleared, in order
//   (0.0.0.0/0 or ::/0 makes a full tunnel).
// - DNS servers as addresses; search domains in order, empty ones dropped
//   (they name no domain, and the service refuses them).
// - MTU only when set and not zero, less the transport padding S4 when that
//   is set, since every transport packet grows by it. Without one the MTU
//   follows the route towards the peer (routeDerivedMtu), which only the
//   resolved endpoint can tell.
// Throws TunnelAdapterError(invalidNetworkSettings) when S4 leaves no room.
platform::TunnelNetworkSettings buildNetworkSettings(const TunnelDefinition& definition);

// What a transport packet adds to the tunnel's packet on the way to the
// peer over IPv6, reserved over IPv4 too: IPv6 40, UDP 8, the data message's
// header 16 and its authentication tag 16.
inline constexpr std::uint32_t kEncapsulationOverhead = 80;
// The route MTU taken when no route tells one (Ethernet's).
inline constexpr std::uint32_t kAssumedRouteMtu = 1500;
// The least MTU on which IPv6 runs.
inline constexpr std::uint32_t kMinimumIPv6Mtu = 1280;

// The MTU of a tunnel whose configuration sets none: the MTU of the route
// towards the peer's endpoint (`routeMtu`; kAssumedRouteMtu when nothing
// could be told), less kEncapsulationOverhead, less S4 when set. A tunnel
// that carries IPv6 (an IPv6 address or allowed IP, on which the service
// insists on 1280 as well) gets at least kMinimumIPv6Mtu even where its
// packets must then be fragmented on the way; none gets more than 65535.
// Throws TunnelAdapterError(invalidNetworkSettings) when an IPv4-only tunnel
// is left below 68 bytes, the least IPv4 runs on.
std::uint16_t routeDerivedMtu(const TunnelDefinition& definition,
                              std::optional<std::uint32_t> routeMtu);

}  // namespace harbrix
