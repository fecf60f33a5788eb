/*
 * Converts endpoints between the configuration text form, socket addresses and back. parse()
 * splits a bracketed IPv6 host from its port at "]:", and any other text at its last colon, then
 * requires a numeric address of the matching family. fromSockaddr() folds an IPv4-mapped IPv6
 * address into plain IPv4, so both forms compare equal and toSockaddr() then builds an AF_INET
 * address.
 */
#include "engine/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

#include "shared/decimal.h"

namespace harbrix::engine {

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
  Endpoint e;
  std::string_view host, port;
  // "[::1]:51820" gives host "::1" and port "51820"; text with no ':' right after ']' is rejected.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    e.v6 = true;
  } else {
    // Unbracketed IPv6 such as "::1:80" splits into host "::1", which then fails the IPv4 parse
    // below.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || host.empty() || host.size() > 45) return std::nullopt;
  const auto value = parseDecimal<std::uint16_t>(port);
  if (!value) return std::nullopt;
  e.port = *value;
  std::string h(host);
  if (e.v6) {
    if (inet_pton(AF_INET6, h.c_str(), e.address.data()) != 1) return std::nullopt;
  } else if (inet_pton(AF_INET, h.c_str(), e.address.data()) != 1) {
    return std::nullopt;
  }
  return e;
}

std::string Endpoint::toString() const {
  // Zero-filled, so a failed inet_ntop leaves an empty host rather than garbage.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, address.data(), buf, sizeof buf);
  return v6 ? "[" + std::string(buf) + "]:" + std::to_string(port)
            : std::string(buf) + ":" + std::to_string(port);
}

std::optional<Endpoint> Endpoint::fromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  Endpoint e;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    // Copying into a local struct avoids reading the caller's memory through a differently typed
    // pointer.
    std::memcpy(&in, sa, sizeof in);
    std::memcpy(e.address.data(), &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    e.port = ntohs(in6.sin6_port);
    // For ::ffff:a.b.c.d the IPv4 address is the last 4 of the 16 bytes.
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      std::memcpy(e.address.data(), reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr) + 12, 4);
    } else {
      e.v6 = true;
      std::memcpy(e.address.data(), &in6.sin6_addr, 16);
    }
    return e;
  }
  return std::nullopt;
}

unsigned Endpoint::toSockaddr(sockaddr_storage& out) const {
  // Zeroing leaves every field not written below at 0, including the IPv6 flow info and scope id.
  std::memset(&out, 0, sizeof out);
  // Both families keep the family and the port at the same offsets; only
  // the address and the length differ.
  static_assert(offsetof(sockaddr_in, sin_family) == offsetof(sockaddr_in6, sin6_family));
  static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
  const sa_family_t family = v6 ? AF_INET6 : AF_INET;
  const std::uint16_t networkPort = htons(port);
  auto* bytes = reinterpret_cast<unsigned char*>(&out);
  std::memcpy(bytes + offsetof(sockaddr_in, sin_family), &family, sizeof family);
  std::memcpy(bytes + offsetof(sockaddr_in, sin_port), &networkPort, sizeof networkPort);
  std::memcpy(bytes + (v6 ? offsetof(sockaddr_in6, sin6_addr) : offsetof(sockaddr_in, sin_addr)),
              address.data(), addressLength());
  return v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace harbrix::engine
