#include "tunnel/wg_quick_parser.h"

#include <algorithm>
#include <unordered_set>

#include "shared/decimal.h"
#include "tunnel/configuration_keys.h"

namespace harbrix {

namespace {

using Case = ParseError::Case;

template <typename Record, std::size_t N>
bool isKeyOf(const std::array<ConfigurationKey<Record>, N>& keys, std::string_view name) {
  return std::any_of(keys.begin(), keys.end(), [&](const auto& key) { return key.name == name; });
}

template <typename Record, std::size_t N>
bool isRepeatableIn(const std::array<ConfigurationKey<Record>, N>& keys, std::string_view name) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const auto& key) { return key.name == name && isRepeatable(key.rule); });
}

// Any section's, and keys before the first header too.
bool isRepeatableKey(std::string_view name) {
  return isRepeatableIn(interfaceKeys, name) || isRepeatableIn(peerKeys, name);
}

const Secret* find(const SectionAttributes& attributes, std::string_view key) {
  const auto it = attributes.find(std::string(key));
  return it == attributes.end() ? nullptr : &it->second;
}

std::vector<std::string> splitList(std::string_view value) {
  return splitToArray(value, ',', unicode::isWhitespaceOrNewline);
}

TunnelKey readKey(std::string_view value, Case invalid) {
  const auto key = TunnelKey::fromBase64(value);
  if (!key) throw ParseError(invalid, value);
  return *key;
}

std::vector<IpPrefix> readPrefixes(std::string_view value, Case invalid) {
  std::vector<IpPrefix> prefixes;
  for (const auto& item : splitList(value)) {
    auto prefix = IpPrefix::fromText(item);
    if (!prefix) throw ParseError(invalid, item);
    prefixes.push_back(*prefix);
  }
  return prefixes;
}

// Fills the key's field from its value in the section, by the key's rule; a
// key the section does not set leaves its field empty.
template <typename Record>
void fill(Record& record, const ConfigurationKey<Record>& key,
          const SectionAttributes& attributes) {
  const Secret* found = find(attributes, key.name);
  if (!found) return;
  const std::string_view value = found->view();
  switch (key.rule) {
    case ValueRule::key:
      record.*std::get<TunnelKey Record::*>(key.field) = readKey(value, *key.invalid);
      return;
    case ValueRule::keyUnlessEmpty:
      if (value.empty()) return;
      [[fallthrough]];
    case ValueRule::optionalKey:
      record.*std::get<std::optional<TunnelKey> Record::*>(key.field) =
          readKey(value, *key.invalid);
      return;
    case ValueRule::number: {
      const auto number = parseUInt16(value);
      if (!number) throw ParseError(*key.invalid, value);
      record.*std::get<std::optional<std::uint16_t> Record::*>(key.field) = number;
      return;
    }
    case ValueRule::textUnlessEmpty:
    case ValueRule::flag:
      if (value.empty()) return;
      [[fallthrough]];
    case ValueRule::text:
      record.*std::get<std::optional<std::string> Record::*>(key.field) = std::string(value);
      return;
    case ValueRule::prefixList:
      record.*std::get<std::vector<IpPrefix> Record::*>(key.field) =
          readPrefixes(value, *key.invalid);
      return;
    case ValueRule::resolverList: {
      const auto fields = std::get<ResolverFields<Record>>(key.field);
      for (auto& item : splitList(value)) {
        if (auto server = ResolverAddress::fromText(item)) {
          (record.*fields.servers).push_back(*server);
        } else {
          (record.*fields.searchDomains).push_back(std::move(item));
        }
      }
      return;
    }
    case ValueRule::endpoint: {
      auto endpoint = PeerEndpoint::fromText(value);
      if (!endpoint) throw ParseError(*key.invalid, value);
      record.*std::get<std::optional<PeerEndpoint> Record::*>(key.field) = std::move(*endpoint);
      return;
    }
  }
}

// The record is made from its required key, the table's first; the other
// keys follow in the table's order, so the first bad value in it wins.
template <typename Record, std::size_t N>
Record collate(const std::array<ConfigurationKey<Record>, N>& keys,
               const SectionAttributes& attributes, Case missingKey) {
  const Secret* required = find(attributes, keys.front().name);
  if (!required) throw ParseError(missingKey);
  Record record(readKey(required->view(), *keys.front().invalid));
  for (std::size_t k = 1; k < N; ++k) fill(record, keys[k], attributes);
  return record;
}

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
  return collate(interfaceKeys, attributes, Case::interfaceHasNoPrivateKey);
}

PeerDefinition collatePeerAttributes(const SectionAttributes& attributes) {
  return collate(peerKeys, attributes, Case::peerHasNoPublicKey);
}

TunnelDefinition TunnelDefinition::fromWgQuickConfig(std::string_view text,
                                                     std::optional<std::string> called) {
  const std::vector<std::string_view> lines = splitLines(text);

  ParserSection section = ParserSection::none;
  SectionAttributes attributes;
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
          if (!isRepeatableKey(lowerKey)) throw ParseError(Case::multipleEntriesForKey, key);
          existing->second.append(',');
          existing->second.append(value);
        } else {
          attributes.emplace(lowerKey, Secret(value));
        }
        if (section == ParserSection::interface && !isKeyOf(interfaceKeys, lowerKey)) {
          throw ParseError(Case::interfaceHasUnrecognizedKey, key);
        }
        if (section == ParserSection::peer && !isKeyOf(peerKeys, lowerKey)) {
          throw ParseError(Case::peerHasUnrecognizedKey, key);
        }
      } else if (!isInterfaceHeader && !isPeerHeader) {
        throw ParseError(Case::invalidLine, line);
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
      attributes.clear();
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
