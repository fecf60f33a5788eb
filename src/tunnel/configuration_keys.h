#pragma once
// The one table of the configuration text's keys: for each key of the
// [Interface] and [Peer] sections, how its value is read, the field of the
// tunnel definition it fills, the engine key the field becomes in the set
// text, and the parse error a bad value gives. The parser (wg_quick_parser),
// the definition's records (tunnel_definition) and the engine's set text
// (engine_configuration) all read it; rows are in the order the parser checks
// them, which is also the order of the engine's lines.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tunnel/tunnel_definition.h"

namespace harbrix {

// How a value is read, and so which kind of field it fills.
enum class ValueRule {
  key,              // TunnelKey text; the section's first key, required
  optionalKey,      // TunnelKey text when present (an empty value is no key)
  keyUnlessEmpty,   // TunnelKey text; an empty value means absent
  number,           // 16-bit number (parseUInt16)
  text,             // kept as written, an empty value too; the engine judges it
  textUnlessEmpty,  // kept as written; an empty value means absent
  flag,             // as textUnlessEmpty; the engine gets 1 for on, 1, true or yes, else 0
  prefixList,       // comma-separated IpPrefix items; a repeated key adds to the list
  resolverList,     // comma-separated: addresses are servers, the rest search domains; repeatable
  endpoint,         // PeerEndpoint text; the engine gets it after name resolution
};

// The two fields a resolver list fills.
template <typename Record>
struct ResolverFields {
  std::vector<ResolverAddress> Record::*servers;
  std::vector<std::string> Record::*searchDomains;
};

// The field of a section's record that a key fills, one alternative per kind
// of value.
template <typename Record>
using KeyField = std::variant<TunnelKey Record::*,                 // key
                              std::optional<TunnelKey> Record::*,  // optionalKey, keyUnlessEmpty
                              std::optional<std::uint16_t> Record::*,  // number
                              std::optional<std::string> Record::*,  // text, textUnlessEmpty, flag
                              std::vector<IpPrefix> Record::*,       // prefixList
                              ResolverFields<Record>,                // resolverList
                              std::optional<PeerEndpoint> Record::*>;  // endpoint

template <typename Record>
struct ConfigurationKey {
  std::string_view name;  // lower case; matched in any case
  ValueRule rule;
  KeyField<Record> field;
  // Empty when the engine does not take the value (it shapes the tunnel's
  // network settings instead).
  std::string_view engineKey;
  // The error of a value the rule refuses; none for values that cannot fail.
  std::optional<ParseError::Case> invalid;
};

using InterfaceKey = ConfigurationKey<InterfaceDefinition>;
using PeerKey = ConfigurationKey<PeerDefinition>;

// Whether a repeat of the key joins the values with "," instead of failing.
constexpr bool isRepeatable(ValueRule rule) {
  return rule == ValueRule::prefixList || rule == ValueRule::resolverList;
}

namespace configuration_keys {

using I = InterfaceDefinition;
using P = PeerDefinition;
using C = ParseError::Case;
using R = ValueRule;

inline constexpr std::array<InterfaceKey, 30> interfaceKeys = {{
    {"privatekey", R::key, &I::privateKey, "private_key", C::interfaceHasInvalidPrivateKey},
    {"listenport", R::number, &I::listenPort, "listen_port", C::interfaceHasInvalidListenPort},
    {"address", R::prefixList, &I::addresses, {}, C::interfaceHasInvalidAddress},
    {"dns", R::resolverList, ResolverFields<I>{&I::dnsServers, &I::dnsSearchDomains}, {}, {}},
    {"mtu", R::number, &I::mtu, {}, C::interfaceHasInvalidMTU},
    {"jc", R::number, &I::jc, "jc", C::interfaceHasInvalidCustomParam},
    {"jmin", R::number, &I::jmin, "jmin", C::interfaceHasInvalidCustomParam},
    {"jmax", R::number, &I::jmax, "jmax", C::interfaceHasInvalidCustomParam},
    {"s1", R::number, &I::s1, "s1", C::interfaceHasInvalidCustomParam},
    {"s2", R::number, &I::s2, "s2", C::interfaceHasInvalidCustomParam},
    {"s3", R::number, &I::s3, "s3", C::interfaceHasInvalidCustomParam},
    {"s4", R::number, &I::s4, "s4", C::interfaceHasInvalidCustomParam},
    {"h1", R::text, &I::h1, "h1", {}},
    {"h2", R::text, &I::h2, "h2", {}},
    {"h3", R::text, &I::h3, "h3", {}},
    {"h4", R::text, &I::h4, "h4", {}},
    {"i1", R::text, &I::i1, "i1", {}},
    {"i2", R::text, &I::i2, "i2", {}},
    {"i3", R::text, &I::i3, "i3", {}},
    {"i4", R::text, &I::i4, "i4", {}},
    {"i5", R::text, &I::i5, "i5", {}},
    {"headerprotectionkey", R::keyUnlessEmpty, &I::headerProtectionKey, "header_protection_key",
     C::interfaceHasInvalidHeaderProtectionKey},
    {"contentpaddingaddition",
     R::textUnlessEmpty,
     &I::contentPaddingAddition,
     "content_padding_addition",
     {}},
    {"rekeyaftertime", R::textUnlessEmpty, &I::rekeyAfterTime, "rekey_after_time", {}},
    {"rekeytimeout", R::textUnlessEmpty, &I::rekeyTimeout, "rekey_timeout", {}},
    {"rejectaftertime", R::textUnlessEmpty, &I::rejectAfterTime, "reject_after_time", {}},
    {"keepalivetimeout", R::textUnlessEmpty, &I::keepaliveTimeout, "keepalive_timeout", {}},
    {"maxhandshakeattempts",
     R::textUnlessEmpty,
     &I::maxHandshakeAttempts,
     "max_handshake_attempts",
     {}},
    {"randomtrailers", R::flag, &I::randomTrailers, "random_trailers", {}},
    {"disablecookies", R::flag, &I::disableCookies, "disable_cookies", {}},
}};

inline constexpr std::array<PeerKey, 5> peerKeys = {{
    {"publickey", R::key, &P::publicKey, "public_key", C::peerHasInvalidPublicKey},
    {"presharedkey", R::optionalKey, &P::preSharedKey, "preshared_key",
     C::peerHasInvalidPreSharedKey},
    {"allowedips", R::prefixList, &P::allowedIPs, "allowed_ip", C::peerHasInvalidAllowedIP},
    {"endpoint", R::endpoint, &P::endpoint, "endpoint", C::peerHasInvalidEndpoint},
    {"persistentkeepalive",
     R::textUnlessEmpty,
     &P::persistentKeepalive,
     "persistent_keepalive_interval",
     {}},
}};

// The checks no test would make: every field is of its rule's kind, only a
// section's first key is its required key, exactly the rules that can fail
// name their error, and no name stands twice, in either table.
constexpr bool canFail(ValueRule rule) {
  return rule != R::text && rule != R::textUnlessEmpty && rule != R::flag &&
         rule != R::resolverList;
}

template <typename Record>
constexpr bool fieldFitsRule(const KeyField<Record>& field, ValueRule rule) {
  switch (rule) {
    case R::key:
      return std::holds_alternative<TunnelKey Record::*>(field);
    case R::optionalKey:
    case R::keyUnlessEmpty:
      return std::holds_alternative<std::optional<TunnelKey> Record::*>(field);
    case R::number:
      return std::holds_alternative<std::optional<std::uint16_t> Record::*>(field);
    case R::text:
    case R::textUnlessEmpty:
    case R::flag:
      return std::holds_alternative<std::optional<std::string> Record::*>(field);
    case R::prefixList:
      return std::holds_alternative<std::vector<IpPrefix> Record::*>(field);
    case R::resolverList:
      return std::holds_alternative<ResolverFields<Record>>(field);
    case R::endpoint:
      return std::holds_alternative<std::optional<PeerEndpoint> Record::*>(field);
  }
  return false;
}

template <typename Record, std::size_t N>
constexpr bool isSoundTable(const std::array<ConfigurationKey<Record>, N>& keys) {
  for (std::size_t k = 0; k < N; ++k) {
    const ConfigurationKey<Record>& key = keys[k];
    if (!fieldFitsRule(key.field, key.rule) || (key.rule == R::key) != (k == 0)) return false;
    if (canFail(key.rule) != key.invalid.has_value()) return false;
    for (std::size_t other = 0; other < k; ++other) {
      if (keys[other].name == key.name) return false;
    }
  }
  return true;
}

static_assert(isSoundTable(interfaceKeys));
static_assert(isSoundTable(peerKeys));
static_assert(std::none_of(interfaceKeys.begin(), interfaceKeys.end(), [](const InterfaceKey& i) {
  return std::any_of(peerKeys.begin(), peerKeys.end(),
                     [&](const PeerKey& p) { return p.name == i.name; });
}));

}  // namespace configuration_keys

using configuration_keys::interfaceKeys;
using configuration_keys::peerKeys;

}  // namespace harbrix
