#pragma once
// Which routes and policy rules a tunnel's settings turn into.
//
// Per address family:
// - Full tunnel (a /0 route among the included routes): every included route
//   of that family goes into the tunnel's own table kTunnelRoutingTable, and
//   two rules steer traffic to it:
//     kMainTableRulePriority:   lookup main suppress_prefixlength 0
//       the main table wins for everything but its default route, so local
//       subnets and other specific routes keep working;
//     kTunnelTableRulePriority: not uidrange P-P lookup kTunnelRoutingTable
//       everything else goes into the tunnel, except the packets of sockets
//       that the provider's account P owns, the engine's among them: they
//       fall through to the main table's default route and so reach the peer
//       outside the tunnel. The owner of a socket is a fact the kernel
//       keeps, so this needs no capability in the provider.
// - Split tunnel (no /0 route): plain routes through the device in the main
//   table. The longest prefix decides between them and the host's routes, as
//   for any other interface, and no rule is needed. A route equal to the
//   subnet of one of the tunnel's addresses is left out: the kernel already
//   routes that subnet through the device.

#include <cstdint>
#include <vector>

#include "platform/netconfig/netlink_routes.h"
#include "platform/netconfig/network_validation.h"

namespace harbrix::platform::netconfig {

// Below the main table's own rule (32766), in this order.
inline constexpr std::uint32_t kMainTableRulePriority = 18512;
inline constexpr std::uint32_t kTunnelTableRulePriority = 18513;

struct RoutingPlan {
  std::vector<RouteEntry> routes;  // in the order they are added
  std::vector<RuleEntry> rules;    // in the order they are added
};

// `providerUid`: the account the provider runs as.
RoutingPlan planRouting(const ValidatedSettings& settings, std::uint32_t providerUid);

}  // namespace harbrix::platform::netconfig
