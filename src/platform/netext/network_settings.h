#pragma once
// The tunnel's network settings as the provider asks for them and netextd
// applies them. Shared by the provider side, the service and the wire codec.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harbrix::platform {

// An address or a route: "10.0.0.2" with 32, "fd00::2" with 128, "0.0.0.0" with 0.
struct IpPrefix {
  std::string address;
  int prefixLength = 0;
  bool operator==(const IpPrefix&) const = default;
};

struct TunnelNetworkSettings {
  std::vector<IpPrefix> ipv4Addresses;
  std::vector<IpPrefix> ipv6Addresses;
  std::vector<IpPrefix> includedRoutes;  // both families; 0.0.0.0/0 or ::/0 is a full tunnel
  std::vector<std::string> dnsServers;
  std::vector<std::string> dnsSearchDomains;
  std::optional<std::uint16_t> mtu;
  bool operator==(const TunnelNetworkSettings&) const = default;
};

// The routing table netextd puts the tunnel's routes in.
inline constexpr std::uint32_t kTunnelRoutingTable = 0x4852;

}  // namespace harbrix::platform
