#pragma once
// A UDP endpoint: an IPv4 or IPv6 address and a port, with the text forms of
// the configuration protocol ("1.2.3.4:51820", "[2001:db8::1]:51820").

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace harbrix::engine {

struct Endpoint {
  bool v6 = false;
  // IPv4 uses the first 4 bytes (network order); the rest stay zero.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;  // host order

  // Numeric text only ("1.2.3.4:51820", "[::1]:51820"); no names, no zone ids.
  static std::optional<Endpoint> parse(std::string_view text);
  std::string toString() const;

  // Conversions for socket code. fromSockaddr() returns nothing for families
  // other than AF_INET/AF_INET6; an IPv4-mapped IPv6 address becomes IPv4.
  static std::optional<Endpoint> fromSockaddr(const sockaddr* sa);
  // Fills `out` and returns the length to pass to the socket call.
  unsigned toSockaddr(sockaddr_storage& out) const;

  // The address bytes that matter (4 or 16).
  std::size_t addressLength() const { return v6 ? 16 : 4; }

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

}  // namespace harbrix::engine
