/*
 * Reads and writes address/length text, checking the address with IpAddress::fromText and the
 * length with parseUInt16.
 */
#include "tunnel/ip_prefix.h"

#include <algorithm>

#include "tunnel/wg_quick_parser.h"

namespace harbrix {

std::optional<IpPrefix> IpPrefix::fromText(std::string_view text) {
  // With no slash, rfind gives npos and substr takes the whole text as the address.
  const std::size_t slash = text.rfind('/');
  const auto address = IpAddress::fromText(text.substr(0, slash));
  if (!address) return std::nullopt;
  std::uint8_t length = address->maxPrefixLength();
  if (slash != std::string_view::npos) {
    const auto number = parseUInt16(text.substr(slash + 1));
    if (!number || *number > 255) return std::nullopt;
    length = static_cast<std::uint8_t>(std::min<unsigned>(*number, length));
  }
  return IpPrefix{*address, length};
}

std::string IpPrefix::text() const {
  return address.text() + "/" + std::to_string(prefixLength);
}

}  // namespace harbrix
