#include "tunnel/network_settings_builder.h"

#include "tunnel/tunnel_adapter_error.h"

namespace harbrix {

namespace {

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
  if (interface.mtu && *interface.mtu != 0) {
    const std::uint16_t padding = interface.s4.value_or(0);
    if (padding >= *interface.mtu) {
      throw TunnelAdapterError(
          TunnelAdapterError::Case::invalidNetworkSettings, 0,
          "MTU " + std::to_string(*interface.mtu) + " is not above S4 " + std::to_string(padding));
    }
    settings.mtu = static_cast<std::uint16_t>(*interface.mtu - padding);
  }
  return settings;
}

}  // namespace harbrix
