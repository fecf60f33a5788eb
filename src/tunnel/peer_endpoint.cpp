/*
 * Reads and writes a peer endpoint as "host:port". fromText splits the text at the brackets or at
 * the first colon, reads the port with parseUInt16 and checks each host character. text() brackets
 * the host again where needed, so that what it writes parses back to the same endpoint.
 * hostAddress only hands the host to IpAddress::fromText.
 */
#include "tunnel/peer_endpoint.h"

#include "tunnel/wg_quick_parser.h"

namespace harbrix {

namespace {

// Characters allowed in the host of a URL: unreserved, sub-delimiters, and
// the ":" "[" "]" of IPv6 literals.
bool isHostCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<PeerEndpoint> PeerEndpoint::fromText(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view host;
  std::string_view port;
  // Bracketed form: the host lies between "[" and the first "]", which must be followed directly
  // by ":". For "[::1]:51820", close is 4, the host is "::1" and the port text is "51820".
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The split is at the first colon, so any later colon stays in the port text given to
    // parseUInt16.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto number = parseUInt16(port);
  if (!number) return std::nullopt;
  // Checked after the port, on the host without brackets, so the ":" of a bracketed IPv6 address
  // passes.
  for (const char c : host) {
    if (!isHostCharacter(c)) return std::nullopt;
  }
  return PeerEndpoint{std::string(host), *number};
}

std::optional<IpAddress> PeerEndpoint::hostAddress() const {
  return IpAddress::fromText(host);
}

std::string PeerEndpoint::text() const {
  const std::string portText = std::to_string(port);
  // Brackets also for a host that starts with "[", so the text reads back the same.
  if (host.find(':') != std::string::npos || (!host.empty() && host.front() == '[')) {
    return "[" + host + "]:" + portText;
  }
  return host + ":" + portText;
}

}  // namespace harbrix
