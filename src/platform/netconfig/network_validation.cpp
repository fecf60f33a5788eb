/*
 * Checks the tunnel's settings and puts them into canonical form. Addresses are read with
 * inet_pton and printed with inet_ntop, so each accepted address has a single text form, and
 * prefix lengths are checked against the bounds of their family. checkSettings() checks the fields
 * in order and stops at the first bad value with a message, and validateSettings() adds -EINVAL to
 * that message. Routes are masked and duplicates dropped, and a zero-length route sets the
 * full-tunnel flag for its family.
 */
#include "platform/netconfig/network_validation.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace harbrix::platform::netconfig {

namespace {

// The IPv6 minimum link MTU; the kernel disables IPv6 on a link below it.
constexpr int kMinimumIPv6Mtu = 1280;
// The MTU floor used when neither an IPv6 address nor an IPv6 route is configured.
constexpr int kMinimumIPv4Mtu = 68;

int maxPrefix(int family) {
  return family == AF_INET ? 32 : 128;
}

// wantFamily 0 accepts either family; minPrefix lets addresses require at least 1 while routes
// allow 0.
std::optional<IpPrefix> parsePrefix(const platform::IpPrefix& prefix, int wantFamily, int minPrefix,
                                    const char* what, std::string* error) {
  auto address = parseIpAddress(prefix.address);
  if (!address || (wantFamily != 0 && address->family != wantFamily)) {
    *error = std::string("invalid ") + what + " \"" + prefix.address + "\"";
    return std::nullopt;
  }
  if (prefix.prefixLength < minPrefix || prefix.prefixLength > maxPrefix(address->family)) {
    *error = std::string("invalid prefix length ") + std::to_string(prefix.prefixLength) + " for " +
             what + " " + address->text();
    return std::nullopt;
  }
  return IpPrefix{*address, prefix.prefixLength};
}

}  // namespace

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  // A default-constructed address (family 0) or a failed conversion gives an empty string.
  if (family == 0 || !inet_ntop(family, bytes.data(), buffer, sizeof buffer)) return {};
  return buffer;
}

std::string IpPrefix::text() const {
  return address.text() + "/" + std::to_string(prefixLength);
}

IpPrefix IpPrefix::masked() const {
  IpPrefix result = *this;
  for (std::size_t i = 0; i < result.address.bytes.size(); ++i) {
    // bitsKept is how many of byte i's bits lie inside the prefix, and 0xff00 >> bitsKept keeps
    // that many top bits in the low byte; for /20, byte 2 keeps 4 bits (mask 0xf0) and byte 3
    // keeps none.
    int bitsKept = std::clamp(prefixLength - static_cast<int>(i) * 8, 0, 8);
    result.address.bytes[i] &= static_cast<std::uint8_t>(0xff00u >> bitsKept);
  }
  return result;
}

std::optional<IpAddress> parseIpAddress(const std::string& text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  IpAddress address;
  // IPv4 is tried first and fills only the first 4 bytes, which matches size().
  if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
    return address;
  }
  if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

bool isValidInterfaceName(const std::string& name) {
  // The kernel allows names of at most 15 bytes, since IFNAMSIZ is 16 including the terminating
  // NUL.
  if (name.empty() || name.size() > 15 || name == "." || name == ".." || name.front() == '-') {
    return false;
  }
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Rejects bytes up to 0x20 (control characters and space) and from 0x7f up (DEL and
    // non-ASCII).
    return c == '/' || c == ':' || u <= 0x20 || u >= 0x7f;
  });
}

bool isValidDnsName(const std::string& name) {
  std::string_view rest = name;
  // The final dot is dropped before the 253-byte check, so it does not count; "a..b" fails on its
  // empty label, and a lone "." fails as empty.
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  if (rest.empty() || rest.size() > 253) return false;
  while (true) {
    auto dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    // No dot left means the last label was valid.
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

namespace {

// The checks of validateSettings(); *error names the first bad value.
std::optional<ValidatedSettings> checkSettings(const TunnelNetworkSettings& settings,
                                               std::string* error) {
  ValidatedSettings result;
  // An address with prefix 0 would put a default route through the device into
  // the main table, around the policy rules, so addresses need a prefix of 1 or more.
  for (const auto& prefix : settings.ipv4Addresses) {
    auto network = parsePrefix(prefix, AF_INET, 1, "IPv4 address", error);
    if (!network) return std::nullopt;
    result.ipv4Addresses.push_back(*network);
  }
  for (const auto& prefix : settings.ipv6Addresses) {
    auto network = parsePrefix(prefix, AF_INET6, 1, "IPv6 address", error);
    if (!network) return std::nullopt;
    result.ipv6Addresses.push_back(*network);
  }
  // Routes are prefixes: the kernel refuses an IPv4 route with host bits set,
  // so they are cleared here, and a repeated route would fail as existing.
  for (const auto& prefix : settings.includedRoutes) {
    auto network = parsePrefix(prefix, 0, 0, "route", error);
    if (!network) return std::nullopt;
    IpPrefix route = network->masked();
    if (std::find(result.routes.begin(), result.routes.end(), route) != result.routes.end()) {
      continue;
    }
    // A zero-length route is the default route of its family, which is what the full-tunnel flags
    // record.
    if (route.prefixLength == 0) {
      (route.address.family == AF_INET ? result.fullTunnelIPv4 : result.fullTunnelIPv6) = true;
    }
    result.routes.push_back(route);
  }
  for (const auto& server : settings.dnsServers) {
    auto address = parseIpAddress(server);
    if (!address) {
      *error = "invalid DNS server \"" + server + "\"";
      return std::nullopt;
    }
    result.dnsServers.push_back(*address);
  }
  for (const auto& domain : settings.dnsSearchDomains) {
    if (!isValidDnsName(domain)) {
      *error = "invalid DNS search domain \"" + domain + "\"";
      return std::nullopt;
    }
    // The final dot is dropped so that stored domains match the form isValidDnsName() measured.
    result.dnsSearchDomains.push_back(domain.back() == '.' ? domain.substr(0, domain.size() - 1)
                                                           : domain);
  }
  // An MTU of 0 is treated as unset.
  if (settings.mtu && *settings.mtu != 0) {
    // IPv6 counts as carried if there is any IPv6 address or route; for example MTU 1000 passes
    // with only IPv4, but fails once ::/0 is among the routes.
    bool carriesIPv6 = !result.ipv6Addresses.empty() ||
                       std::any_of(result.routes.begin(), result.routes.end(),
                                   [](const IpPrefix& r) { return r.address.family == AF_INET6; });
    int minimum = carriesIPv6 ? kMinimumIPv6Mtu : kMinimumIPv4Mtu;
    if (*settings.mtu < minimum) {
      *error = "MTU " + std::to_string(*settings.mtu) + " is below " + std::to_string(minimum) +
               (carriesIPv6 ? ", the minimum for IPv6" : "");
      return std::nullopt;
    }
    result.mtu = settings.mtu;
  }
  return result;
}

}  // namespace

std::optional<ValidatedSettings> validateSettings(const TunnelNetworkSettings& settings,
                                                  NetconfigError* error) {
  // checkSettings() writes only the message; the code is set here, and only on failure.
  std::optional<ValidatedSettings> result = checkSettings(settings, &error->message);
  if (!result) error->code = -EINVAL;
  return result;
}

}  // namespace harbrix::platform::netconfig
