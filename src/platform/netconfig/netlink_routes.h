#pragma once
// The rtnetlink requests the tunnel needs: link MTU and state, addresses,
// routes in a given table, and policy rules. Each returns 0 or -errno with
// *error saying what failed and why.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/netconfig/netconfig_error.h"
#include "platform/netconfig/network_validation.h"
#include "platform/netlink/netlink_socket.h"

namespace harbrix::platform::netconfig {

enum class NetlinkChange { add, remove };

int setLinkMtu(NetlinkSocket& netlink, int ifindex, std::uint32_t mtu, NetconfigError* error);
int setLinkUp(NetlinkSocket& netlink, int ifindex, bool up, NetconfigError* error);
// Removes the device, also while other processes still hold fds to it.
int deleteLink(NetlinkSocket& netlink, int ifindex, NetconfigError* error);

// An address on the device. IPv6 addresses skip duplicate address detection:
// the tunnel is point-to-point and the address is in use at once.
int changeAddress(NetlinkSocket& netlink, NetlinkChange change, int ifindex,
                  const IpPrefix& address, NetconfigError* error);

// A unicast route to `destination` through the device, in `table`.
struct RouteEntry {
  IpPrefix destination;
  std::uint32_t table = 0;
  bool operator==(const RouteEntry&) const = default;
};
int changeRoute(NetlinkSocket& netlink, NetlinkChange change, int ifindex, const RouteEntry& route,
                NetconfigError* error);

// A policy rule "lookup table" with the selectors this library uses.
struct RuleEntry {
  int family = 0;
  std::uint32_t priority = 0;
  std::uint32_t table = 0;
  std::optional<std::uint32_t> unlessUid;             // "not uidrange U-U"
  std::optional<std::uint32_t> suppressPrefixLength;  // "suppress_prefixlength N"
  bool operator==(const RuleEntry&) const = default;
};
int changeRule(NetlinkSocket& netlink, NetlinkChange change, const RuleEntry& rule,
               NetconfigError* error);

}  // namespace harbrix::platform::netconfig
