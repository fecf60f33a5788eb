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
//     kTunnelTableRulePriority: not fwmark kTunnelFirewallMark lookup kTunnelRoutingTable
//       everything else goes into the tunnel, except the engine's own packets:
//       they carry the mark, fall through to the main table's default route
//       and so reach the peer outside the tunnel.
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

RoutingPlan planRouting(const ValidatedSettings& settings);

}  // namespace harbrix::platform::netconfig
