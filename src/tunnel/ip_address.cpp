/*
 * Converts IP addresses between text and bytes through inet_pton and inet_ntop. IPv4 is tried
 * before IPv6, and IPv4's four bytes sit at the front of a zeroed 16-byte array.
 */
#include "tunnel/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace harbrix {

namespace {

// Longest standard text: "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255".
constexpr std::size_t kMaxAddressText = 45;

}  // namespace

std::optional<IpAddress> IpAddress::fromText(std::string_view text) {
  // inet_pton reads a NUL-terminated string: an embedded NUL would cut the
  // text short and accept what follows it unseen.
  if (text.empty() || text.size() > kMaxAddressText || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // The copy adds the terminating NUL that inet_pton needs; the length check above keeps it to at
  // most 45 characters.
  const std::string terminated(text);
  IpAddress address;
  if (inet_pton(AF_INET, terminated.c_str(), address.bytes_.data()) == 1) {
    address.family_ = Family::v4;
    return address;
  }
  // Clears whatever the failed IPv4 attempt may have written, so bytes past the address stay zero
  // and the defaulted equality compares like with like.
  address.bytes_ = {};
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes_.data()) == 1) {
    address.family_ = Family::v6;
    return address;
  }
  return std::nullopt;
}

IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& bytes) noexcept {
  IpAddress address;
  address.family_ = Family::v4;
  std::memcpy(address.bytes_.data(), bytes.data(), bytes.size());
  return address;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) noexcept {
  IpAddress address;
  address.family_ = Family::v6;
  address.bytes_ = bytes;
  return address;
}

std::string IpAddress::text() const {
  // INET6_ADDRSTRLEN holds the longest IPv6 text with its NUL, so inet_ntop has room for either
  // family.
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(isV4() ? AF_INET : AF_INET6, bytes_.data(), buffer, sizeof buffer);
  return buffer;
}

}  // namespace harbrix
