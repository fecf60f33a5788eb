#include "tunnel/wg_quick_parser.h"

#include "shared/decimal.h"

#include <sodium.h>

#include <algorithm>
#include <unordered_set>

namespace harbrix {

namespace {

using Case = ParseError::Case;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

const std::string* find(const SectionAttributes& attributes, const char* key) {
  const auto it = attributes.find(key);
  return it == attributes.end() ? nullptr : &it->second;
}

std::vector<std::string> splitList(const std::string& value) {
  return splitToArray(value, ',', unicode::isWhitespaceOrNewline);
}

std::optional<std::uint16_t> readUInt16(const SectionAttributes& attributes, const char* key,
                                        Case failure) {
  const std::string* value = find(attributes, key);
  if (!value) return std::nullopt;
  const auto number = parseUInt16(*value);
  if (!number) throw ParseError(failure, *value);
  return number;
}

std::optional<std::string> readText(const SectionAttributes& attributes, const char* key,
                                    bool keepEmpty) {
  const std::string* value = find(attributes, key);
  if (!value || (value->empty() && !keepEmpty)) return std::nullopt;
  return *value;
}

std::vector<IpPrefix> readPrefixes(const std::string& value, Case failure) {
  std::vector<IpPrefix> prefixes;
  for (const auto& item : splitList(value)) {
    auto prefix = IpPrefix::fromText(item);
    if (!prefix) throw ParseError(failure, item);
    prefixes.push_back(*prefix);
  }
  return prefixes;
}

// Section values may hold key text: wipe them before their memory is freed.
void wipe(SectionAttributes& attributes) {
  for (auto& [key, value] : attributes) {
    if (!value.empty()) sodium_memzero(value.data(), value.size());
  }
  attributes.clear();
}

struct WipeOnExit {
  SectionAttributes& attributes;
  ~WipeOnExit() { wipe(attributes); }
};

// Lines end at any line-break character; CR LF is one break. Empty lines are
// dropped. The views point into the text as written.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unicode::Scalar s = unicode::decodeAt(text, pos);
    if (!unicode::isLineBreak(s.value)) {
      pos += s.length;
      continue;
    }
    if (pos > start) lines.push_back(text.substr(start, pos - start));
    pos += s.length;
    if (s.value == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    start = pos;
  }
  if (pos > start) lines.push_back(text.substr(start, pos - start));
  return lines;
}

// Whether the trimmed line is the header in any letter case. Only a line as
// long as the header is lower-cased: a key line is never copied (and left
// unwiped) just to be compared. Lower-casing keeps the length of every text
// that can match, since no header holds a "k" (KELVIN SIGN is the one
// scalar that lower-cases to fewer bytes).
bool isHeader(std::string_view trimmed, std::string_view header) {
  return trimmed.size() == header.size() && unicode::lowercasedKey(trimmed) == header;
}

enum class ParserSection { none, interface, peer };

}  // namespace

std::optional<std::uint16_t> parseUInt16(std::string_view text) noexcept {
  // The configuration text allows a sign, which parseDecimal does not: it is
  // taken off here, and the digits after it must form the whole rest.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto value = parseDecimal<std::uint16_t>(text);
  if (!value || (negative && *value != 0)) return std::nullopt;
  return value;
}

std::vector<std::string> splitToArray(std::string_view text, char separator,
                                      unicode::CharacterPredicate trimming) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) pieces.emplace_back(trimming ? unicode::trim(piece, trimming) : piece);
    start = end + 1;
  }
  return pieces;
}

InterfaceDefinition collateInterfaceAttributes(const SectionAttributes& attributes) {
  const std::string* privateKey = find(attributes, "privatekey");
  if (!privateKey) throw ParseError(Case::interfaceHasNoPrivateKey);
  auto key = TunnelKey::fromBase64(*privateKey);
  if (!key) throw ParseError(Case::interfaceHasInvalidPrivateKey, *privateKey);
  InterfaceDefinition interface(*key);

  interface.listenPort = readUInt16(attributes, "listenport", Case::interfaceHasInvalidListenPort);
  if (const std::string* value = find(attributes, "address")) {
    interface.addresses = readPrefixes(*value, Case::interfaceHasInvalidAddress);
  }
  if (const std::string* value = find(attributes, "dns")) {
    for (auto& item : splitList(*value)) {
      if (auto server = ResolverAddress::fromText(item)) {
        interface.dnsServers.push_back(*server);
      } else {
        interface.dnsSearchDomains.push_back(std::move(item));
      }
    }
  }
  interface.mtu = readUInt16(attributes, "mtu", Case::interfaceHasInvalidMTU);

  interface.jc = readUInt16(attributes, "jc", Case::interfaceHasInvalidCustomParam);
  interface.jmin = readUInt16(attributes, "jmin", Case::interfaceHasInvalidCustomParam);
  interface.jmax = readUInt16(attributes, "jmax", Case::interfaceHasInvalidCustomParam);
  interface.s1 = readUInt16(attributes, "s1", Case::interfaceHasInvalidCustomParam);
  interface.s2 = readUInt16(attributes, "s2", Case::interfaceHasInvalidCustomParam);
  interface.s3 = readUInt16(attributes, "s3", Case::interfaceHasInvalidCustomParam);
  interface.s4 = readUInt16(attributes, "s4", Case::interfaceHasInvalidCustomParam);

  // The engine judges these; an empty value is kept as given.
  interface.h1 = readText(attributes, "h1", true);
  interface.h2 = readText(attributes, "h2", true);
  interface.h3 = readText(attributes, "h3", true);
  interface.h4 = readText(attributes, "h4", true);
  interface.i1 = readText(attributes, "i1", true);
  interface.i2 = readText(attributes, "i2", true);
  interface.i3 = readText(attributes, "i3", true);
  interface.i4 = readText(attributes, "i4", true);
  interface.i5 = readText(attributes, "i5", true);

  if (const std::string* value = find(attributes, "headerprotectionkey");
      value && !value->empty()) {
    auto headerKey = TunnelKey::fromBase64(*value);
    if (!headerKey) throw ParseError(Case::interfaceHasInvalidHeaderProtectionKey, *value);
    interface.headerProtectionKey = *headerKey;
  }

  interface.contentPaddingAddition = readText(attributes, "contentpaddingaddition", false);
  interface.rekeyAfterTime = readText(attributes, "rekeyaftertime", false);
  interface.rekeyTimeout = readText(attributes, "rekeytimeout", false);
  interface.rejectAfterTime = readText(attributes, "rejectaftertime", false);
  interface.keepaliveTimeout = readText(attributes, "keepalivetimeout", false);
  interface.maxHandshakeAttempts = readText(attributes, "maxhandshakeattempts", false);
  interface.randomTrailers = readText(attributes, "randomtrailers", false);
  interface.disableCookies = readText(attributes, "disablecookies", false);
  return interface;
}

PeerDefinition collatePeerAttributes(const SectionAttributes& attributes) {
  const std::string* publicKey = find(attributes, "publickey");
  if (!publicKey) throw ParseError(Case::peerHasNoPublicKey);
  auto key = TunnelKey::fromBase64(*publicKey);
  if (!key) throw ParseError(Case::peerHasInvalidPublicKey, *publicKey);
  PeerDefinition peer(*key);

  if (const std::string* value = find(attributes, "presharedkey")) {
    auto preShared = TunnelKey::fromBase64(*value);
    if (!preShared) throw ParseError(Case::peerHasInvalidPreSharedKey, *value);
    peer.preSharedKey = *preShared;
  }
  if (const std::string* value = find(attributes, "allowedips")) {
    peer.allowedIPs = readPrefixes(*value, Case::peerHasInvalidAllowedIP);
  }
  if (const std::string* value = find(attributes, "endpoint")) {
    auto endpoint = PeerEndpoint::fromText(*value);
    if (!endpoint) throw ParseError(Case::peerHasInvalidEndpoint, *value);
    peer.endpoint = std::move(*endpoint);
  }
  peer.persistentKeepalive = readText(attributes, "persistentkeepalive", false);
  return peer;
}

TunnelDefinition TunnelDefinition::fromWgQuickConfig(std::string_view text,
                                                     std::optional<std::string> called) {
  const std::vector<std::string_view> lines = splitLines(text);

  ParserSection section = ParserSection::none;
  SectionAttributes attributes;
  const WipeOnExit wipeOnExit{attributes};
  std::optional<InterfaceDefinition> interface;
  std::vector<PeerDefinition> peers;

  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    const std::string_view trimmed =
        unicode::trim(line.substr(0, line.find('#')), unicode::isWhitespaceOrNewline);
    const bool isInterfaceHeader = isHeader(trimmed, "[interface]");
    const bool isPeerHeader = isHeader(trimmed, "[peer]");

    if (!trimmed.empty()) {
      if (const std::size_t equals = trimmed.find('='); equals != std::string_view::npos) {
        const std::string_view key =
            unicode::trim(trimmed.substr(0, equals), unicode::isWhitespaceOrNewline);
        const std::string_view value =
            unicode::trim(trimmed.substr(equals + 1), unicode::isWhitespaceOrNewline);
        const std::string lowerKey = unicode::lowercasedKey(key);
        if (const auto existing = attributes.find(lowerKey); existing != attributes.end()) {
          if (!contains(repeatableKeys, lowerKey))
            throw ParseError(Case::multipleEntriesForKey, std::string(key));
          existing->second.append(",").append(value);
        } else {
          attributes.emplace(lowerKey, std::string(value));
        }
        if (section == ParserSection::interface && !contains(interfaceKeys, lowerKey)) {
          throw ParseError(Case::interfaceHasUnrecognizedKey, std::string(key));
        }
        if (section == ParserSection::peer && !contains(peerKeys, lowerKey)) {
          throw ParseError(Case::peerHasUnrecognizedKey, std::string(key));
        }
      } else if (!isInterfaceHeader && !isPeerHeader) {
        throw ParseError(Case::invalidLine, std::string(line));
      }
    }

    // A header closes the open section, and so does the last line; keys seen
    // before the first header belong to no section and are dropped.
    const bool isLastLine = index + 1 == lines.size();
    if (isLastLine || isInterfaceHeader || isPeerHeader) {
      if (section == ParserSection::interface) {
        InterfaceDefinition collated = collateInterfaceAttributes(attributes);
        if (interface) throw ParseError(Case::multipleInterfaces);
        interface.emplace(std::move(collated));
      } else if (section == ParserSection::peer) {
        peers.push_back(collatePeerAttributes(attributes));
      }
    }
    if (isInterfaceHeader || isPeerHeader) {
      section = isInterfaceHeader ? ParserSection::interface : ParserSection::peer;
      wipe(attributes);
    }
  }

  // Checked before the definition is built: one with equal peer keys must
  // never exist, even for a moment.
  std::unordered_set<TunnelKey> publicKeys;
  for (const auto& peer : peers) {
    if (!publicKeys.insert(peer.publicKey).second)
      throw ParseError(Case::multiplePeersWithSamePublicKey);
  }
  if (!interface) throw ParseError(Case::noInterface);
  return TunnelDefinition(std::move(called), std::move(*interface), std::move(peers));
}

}  // namespace harbrix
