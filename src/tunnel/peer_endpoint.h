#pragma once
// A peer's endpoint: a host (name or address, not yet resolved) and a port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/ip_address.h"

namespace harbrix {

struct PeerEndpoint {
  std::string host;  // without brackets
  std::uint16_t port;

  // "host:port", "1.2.3.4:port" or "[v6 address]:port". The host may only hold
  // characters allowed in a URL's host; an unbracketed IPv6 address is
  // therefore refused.
  static std::optional<PeerEndpoint> fromText(std::string_view text);

  // The host as an address when it is one, else nothing (a name to resolve).
  std::optional<IpAddress> hostAddress() const;

  // "host:port", with the host bracketed when it holds ":" or starts with "[".
  std::string text() const;

  friend bool operator==(const PeerEndpoint&, const PeerEndpoint&) = default;
};

}  // namespace harbrix
