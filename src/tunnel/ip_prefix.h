#pragma once
// An interface address or allowed-IPs entry: an address and a prefix length.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/ip_address.h"

namespace harbrix {

struct IpPrefix {
  IpAddress address;
  std::uint8_t prefixLength;  // at most 32 for IPv4, 128 for IPv6

  // "10.0.0.2/24", "fd00::2/64", or an address alone (full-length prefix).
  // The text after the last "/" is a number 0 to 255 (digits with an optional
  // "+"), capped at the family's maximum.
  static std::optional<IpPrefix> fromText(std::string_view text);

  // "10.0.0.2/24".
  std::string text() const;

  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

}  // namespace harbrix
