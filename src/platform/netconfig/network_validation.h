#pragma once
// Validation of the tunnel's network settings before anything touches the
// system: every address is parsed with inet_pton and reprinted, so the texts
// that reach netlink, resolv.conf or a helper's argv are canonical.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/netconfig/netconfig_error.h"
#include "platform/netext/network_settings.h"

namespace harbrix::platform::netconfig {

struct IpAddress {
  int family = 0;                        // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first 4
  std::size_t size() const { return family == AF_INET ? 4 : 16; }
  std::string text() const;  // canonical (inet_ntop)
  bool operator==(const IpAddress&) const = default;
};

struct IpPrefix {
  IpAddress address;
  int prefixLength = 0;
  std::string text() const;  // "address/prefix"
  // The same prefix with the host bits cleared.
  IpPrefix masked() const;
  bool operator==(const IpPrefix&) const = default;
};

// One literal IPv4 or IPv6 address, nothing else (no zone, no prefix, no spaces).
std::optional<IpAddress> parseIpAddress(const std::string& text);

// A kernel interface name: 1 to 15 printable ASCII bytes, no '/', ':' or
// whitespace, not "." or "..", and no leading '-' (it reaches a helper's argv).
bool isValidInterfaceName(const std::string& name);

// A DNS name usable as a search domain: dot-separated labels of 1 to 63 letters,
// digits, '-' or '_', not starting or ending with '-', at most 253 bytes
// without the optional final dot.
bool isValidDnsName(const std::string& name);

// The settings as this library applies them.
struct ValidatedSettings {
  std::vector<IpPrefix> ipv4Addresses;
  std::vector<IpPrefix> ipv6Addresses;
  std::vector<IpPrefix> routes;  // host bits cleared, duplicates dropped
  std::vector<IpAddress> dnsServers;
  std::vector<std::string> dnsSearchDomains;  // without a final dot
  std::optional<std::uint16_t> mtu;           // absent when not set or zero
  bool fullTunnelIPv4 = false;                // 0.0.0.0/0 among the routes
  bool fullTunnelIPv6 = false;                // ::/0 among the routes
};

// Checks every value; on the first bad one returns nothing with *error
// naming it (code -EINVAL).
std::optional<ValidatedSettings> validateSettings(const TunnelNetworkSettings& settings,
                                                  NetconfigError* error);

}  // namespace harbrix::platform::netconfig
