/*
 * Parses and prints the IpPrefix texts of the allowed-IPs table. Parsing tries IPv4 before IPv6
 * and stores the address with its host bits cleared.
 */
#include "engine/allowed_ips.h"

#include <arpa/inet.h>

#include "shared/decimal.h"

namespace harbrix::engine {

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
  IpPrefix p;
  auto slash = text.find('/');
  std::string_view addr = text.substr(0, slash);
  if (addr.empty() || addr.size() > 45) return std::nullopt;
  std::string a(addr);
  if (inet_pton(AF_INET, a.c_str(), p.address.data()) == 1) {
    p.v6 = false;
  } else if (inet_pton(AF_INET6, a.c_str(), p.address.data()) == 1) {
    p.v6 = true;
  } else {
    return std::nullopt;
  }
  const unsigned maxBits = p.v6 ? 128 : 32;
  unsigned length = maxBits;
  if (slash != std::string_view::npos) {
    const auto cidr = parseDecimal<unsigned>(text.substr(slash + 1), 0, maxBits);
    if (!cidr) return std::nullopt;
    length = *cidr;
  }
  p.length = static_cast<std::uint8_t>(length);
  for (unsigned bit = length; bit < 128; ++bit)
    p.address[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  return p;
}

std::string IpPrefix::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, address.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(length);
}

}  // namespace harbrix::engine
