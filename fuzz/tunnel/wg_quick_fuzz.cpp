// The wg-quick parser on arbitrary bytes: it returns a definition or throws a
// ParseError, and what it returns keeps the model's invariants. Every text is
// parsed, not only those the envelope check passes, since the parser must be
// safe on its own.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "shared/mac_policy.h"
#include "tunnel/tunnel_definition.h"
#include "tunnel/wg_quick_parser.h"

using namespace harbrix;

namespace {

void checkPrefixes(const std::vector<IpPrefix>& prefixes) {
  for (const auto& p : prefixes) {
    if (p.prefixLength > p.address.maxPrefixLength()) std::abort();
    if (IpPrefix::fromText(p.text()) != p) std::abort();
  }
}

void checkKey(const TunnelKey& key) {
  const auto again = TunnelKey::fromBase64(key.base64Key().view());
  if (!again || !(*again == key)) std::abort();
}

void checkDefinition(const TunnelDefinition& d) {
  checkKey(d.interface().privateKey);
  checkPrefixes(d.interface().addresses);
  std::unordered_set<TunnelKey> keys;
  for (const auto& peer : d.peers()) {
    checkKey(peer.publicKey);
    if (!keys.insert(peer.publicKey).second) std::abort();
    checkPrefixes(peer.allowedIPs);
    if (peer.endpoint && PeerEndpoint::fromText(peer.endpoint->text()) != peer.endpoint)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    MacPolicy::validateEnvelope(text);
  } catch (const MacPolicy::Failure&) {
  }
  try {
    checkDefinition(TunnelDefinition::fromWgQuickConfig(text, "Harbrix"));
  } catch (const ParseError&) {
  }
  // The value parsers straight on the bytes as well.
  if (const auto key = TunnelKey::fromBase64(text)) {
    if (!key->base64Key().equals(text)) std::abort();
  }
  if (const auto p = IpPrefix::fromText(text)) checkPrefixes({*p});
  (void)PeerEndpoint::fromText(text);
  (void)splitToArray(text, ',', unicode::isWhitespaceOrNewline);
  return 0;
}
