/*
 * Turns validated tunnel settings into the routes and policy rules to install, in order. For each
 * address family, a full tunnel puts all its routes in the tunnel table and adds two rules, while
 * a split tunnel adds plain main-table routes.
 */
#include "platform/netconfig/routing_plan.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/netext/network_settings.h"

namespace harbrix::platform::netconfig {

RoutingPlan planRouting(const ValidatedSettings& settings, std::uint32_t providerUid) {
  RoutingPlan plan;
  for (const IpPrefix& route : settings.routes) {
    bool ipv4 = route.address.family == AF_INET;
    bool fullTunnel = ipv4 ? settings.fullTunnelIPv4 : settings.fullTunnelIPv6;
    if (fullTunnel) {
      plan.routes.push_back({route, kTunnelRoutingTable});
      continue;
    }
    const auto& addresses = ipv4 ? settings.ipv4Addresses : settings.ipv6Addresses;
    bool coveredByAddress = std::any_of(addresses.begin(), addresses.end(),
                                        [&](const IpPrefix& a) { return a.masked() == route; });
    if (!coveredByAddress) plan.routes.push_back({route, RT_TABLE_MAIN});
  }
  for (int family : {AF_INET, AF_INET6}) {
    if (!(family == AF_INET ? settings.fullTunnelIPv4 : settings.fullTunnelIPv6)) continue;
    // The main table with suppress_prefixlength 0 goes first, then the tunnel table with
    // providerUid's packets excluded.
    plan.rules.push_back({family, kMainTableRulePriority, RT_TABLE_MAIN, std::nullopt, 0u});
    plan.rules.push_back(
        {family, kTunnelTableRulePriority, kTunnelRoutingTable, providerUid, std::nullopt});
  }
  return plan;
}

}  // namespace harbrix::platform::netconfig
