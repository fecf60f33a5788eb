/*
 * Wraps an IpAddress as a DNS server address: parsing goes through IpAddress::fromText and gives
 * nothing when that fails, while its text and equality are the address's own.
 */
#pragma once
// A DNS server address of the tunnel.

#include <optional>
#include <string>
#include <string_view>

#include "tunnel/ip_address.h"

namespace harbrix {

struct ResolverAddress {
  IpAddress address;

  static std::optional<ResolverAddress> fromText(std::string_view text) {
    if (auto a = IpAddress::fromText(text)) return ResolverAddress{*a};
    return std::nullopt;
  }

  std::string text() const { return address.text(); }

  friend bool operator==(const ResolverAddress&, const ResolverAddress&) = default;
};

}  // namespace harbrix
