/*
 * Maps a tunnel definition onto the platform's tunnel network settings, and works out an MTU when
 * the configuration gives none. Interface addresses are split by family, every peer's allowed IPs
 * become routes with their host bits cleared, and DNS entries are copied across. Both MTU paths
 * subtract the S4 padding and throw TunnelAdapterError(invalidNetworkSettings) when too little is
 * left.
 */
#include "tunnel/network_settings_builder.h"

#include <algorithm>
#include <string>

#include "tunnel/tunnel_adapter_error.h"

namespace harbrix {

namespace {

// The least MTU on which IPv4 runs.
constexpr std::int64_t kMinimumIPv4Mtu = 68;
// Cap for the derived MTU, the largest value a uint16_t holds.
constexpr std::int64_t kLargestMtu = 65535;

platform::IpPrefix prefixOf(const IpPrefix& prefix) {
  return platform::IpPrefix{prefix.address.text(), prefix.prefixLength};
}

platform::IpPrefix routeOf(const IpPrefix& prefix) {
  std::array<std::uint8_t, 16> bytes = prefix.address.bytes();
  const std::size_t length = prefix.address.isV4() ? 4 : 16;
  for (std::size_t i = 0; i < length; ++i) {
    const int kept = static_cast<int>(prefix.prefixLength) - static_cast<int>(i * 8);
    if (kept >= 8) continue;
    bytes[i] = kept <= 0 ? 0 : static_cast<std::uint8_t>(bytes[i] & (0xFF << (8 - kept)));
  }
  const IpAddress network = prefix.address.isV4()
                                ? IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]})
                                : IpAddress::v6(bytes);
  return platform::IpPrefix{network.text(), prefix.prefixLength};
}

}  // namespace

platform::TunnelNetworkSettings buildNetworkSettings(const TunnelDefinition& definition) {
  const InterfaceDefinition& interface = definition.interface();
  platform::TunnelNetworkSettings settings;
  for (const IpPrefix& address : interface.addresses) {
    (address.address.isV4() ? settings.ipv4Addresses : settings.ipv6Addresses)
        .push_back(prefixOf(address));
  }
  for (const PeerDefinition& peer : definition.peers()) {
    for (const IpPrefix& allowed : peer.allowedIPs)
      settings.includedRoutes.push_back(routeOf(allowed));
  }
  for (const ResolverAddress& server : interface.dnsServers)
    settings.dnsServers.push_back(server.text());
  for (const std::string& domain : interface.dnsSearchDomains) {
    if (!domain.empty()) settings.dnsSearchDomains.push_back(domain);
  }
  // An MTU of 0 counts as unset, and settings.mtu is then left at its default.
  if (interface.mtu && *interface.mtu != 0) {
    const std::uint16_t padding = interface.s4.value_or(0);
    // MTU 1420 with S4 20 gives 1400. An S4 of 1420 or more would leave nothing, so it throws
    // instead of wrapping the unsigned subtraction.
    if (padding >= *interface.mtu) {
      throw TunnelAdapterError(
          TunnelAdapterError::Case::invalidNetworkSettings, 0,
          "MTU " + std::to_string(*interface.mtu) + " is not above S4 " + std::to_string(padding));
    }
    settings.mtu = static_cast<std::uint16_t>(*interface.mtu - padding);
  }
  return settings;
}

std::uint16_t routeDerivedMtu(const TunnelDefinition& definition,
                              std::optional<std::uint32_t> routeMtu) {
  const InterfaceDefinition& interface = definition.interface();
  bool carriesIPv6 = std::any_of(interface.addresses.begin(), interface.addresses.end(),
                                 [](const IpPrefix& a) { return !a.address.isV4(); });
  for (const PeerDefinition& peer : definition.peers()) {
    carriesIPv6 = carriesIPv6 || std::any_of(peer.allowedIPs.begin(), peer.allowedIPs.end(),
                                             [](const IpPrefix& a) { return !a.address.isV4(); });
  }
  // Signed 64-bit arithmetic lets the difference go below zero without wrapping. With no route MTU
  // and no S4 it is 1500 − 80 = 1420. A 1300 route with S4 100 gives 1120, which is raised to 1280
  // if the tunnel carries IPv6.
  const std::int64_t route = routeMtu.value_or(kAssumedRouteMtu);
  const std::int64_t padding = interface.s4.value_or(0);
  std::int64_t mtu = route - kEncapsulationOverhead - padding;
  if (carriesIPv6) {
    mtu = std::max<std::int64_t>(mtu, kMinimumIPv6Mtu);
  } else if (mtu < kMinimumIPv4Mtu) {
    throw TunnelAdapterError(TunnelAdapterError::Case::invalidNetworkSettings, 0,
                             "a route MTU of " + std::to_string(route) + " leaves " +
                                 std::to_string(mtu) + " for the tunnel with S4 " +
                                 std::to_string(padding));
  }
  // A route MTU far above 65535 minus the overhead would not fit in uint16_t, so the result is
  // capped first.
  return static_cast<std::uint16_t>(std::min(mtu, kLargestMtu));
}

}  // namespace harbrix
