#pragma once
// The parsed tunnel configuration: one interface and its peers. Plain values;
// the definition owns its interface and peers. Which key of the configuration
// text fills which field, and what the engine makes of it, is the table in
// configuration_keys.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/ip_prefix.h"
#include "tunnel/parse_error.h"
#include "tunnel/peer_endpoint.h"
#include "tunnel/resolver_address.h"
#include "tunnel/tunnel_key.h"

namespace harbrix {

struct InterfaceDefinition {
  explicit InterfaceDefinition(TunnelKey key) : privateKey(std::move(key)) {}

  TunnelKey privateKey;
  std::vector<IpPrefix> addresses;
  // Junk packet count, minimum and maximum size.
  std::optional<std::uint16_t> jc, jmin, jmax;
  // Junk sizes of handshake initiation, response, cookie reply and transport.
  std::optional<std::uint16_t> s1, s2, s3, s4;
  // Magic headers of the same four packet kinds; the engine judges them.
  std::optional<std::string> h1, h2, h3, h4;
  std::optional<std::uint16_t> listenPort;
  std::optional<std::uint16_t> mtu;
  std::vector<ResolverAddress> dnsServers;
  std::vector<std::string> dnsSearchDomains;
  // Special junk packets.
  std::optional<std::string> i1, i2, i3, i4, i5;
  std::optional<TunnelKey> headerProtectionKey;
  // Tuning values, passed to the engine unchanged.
  std::optional<std::string> contentPaddingAddition;
  std::optional<std::string> rekeyAfterTime;
  std::optional<std::string> rekeyTimeout;
  std::optional<std::string> rejectAfterTime;
  std::optional<std::string> keepaliveTimeout;
  std::optional<std::string> maxHandshakeAttempts;
  std::optional<std::string> randomTrailers;
  std::optional<std::string> disableCookies;

  friend bool operator==(const InterfaceDefinition&, const InterfaceDefinition&) = default;
};

struct PeerDefinition {
  explicit PeerDefinition(TunnelKey key) : publicKey(std::move(key)) {}

  TunnelKey publicKey;
  std::optional<TunnelKey> preSharedKey;
  std::vector<IpPrefix> allowedIPs;
  std::optional<PeerEndpoint> endpoint;
  std::optional<std::string> persistentKeepalive;

  friend bool operator==(const PeerDefinition&, const PeerDefinition&) = default;
};

// The engine's value for "randomtrailers" and "disablecookies": 1 when the
// text, trimmed and lower-cased, is "on", "1", "true" or "yes", else 0.
int engineFlag(std::string_view text);

class TunnelDefinition {
 public:
  // Throws ParseError(multiplePeersWithSamePublicKey) when two peers share a
  // public key: such a definition never exists.
  TunnelDefinition(std::optional<std::string> name, InterfaceDefinition interface,
                   std::vector<PeerDefinition> peers);

  // Parses wg-quick text with the AmneziaWG interface keys. Throws the first
  // ParseError; never returns a partial definition.
  static TunnelDefinition fromWgQuickConfig(std::string_view text,
                                            std::optional<std::string> called = std::nullopt);

  const std::optional<std::string>& name() const noexcept { return name_; }
  const InterfaceDefinition& interface() const noexcept { return interface_; }
  const std::vector<PeerDefinition>& peers() const noexcept { return peers_; }

  friend bool operator==(const TunnelDefinition&, const TunnelDefinition&) = default;

 private:
  std::optional<std::string> name_;
  InterfaceDefinition interface_;
  std::vector<PeerDefinition> peers_;
};

}  // namespace harbrix
