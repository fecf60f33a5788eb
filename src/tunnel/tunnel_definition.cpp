/*
 * Enforces the rule that no TunnelDefinition has two peers with the same public key, and maps a
 * tuning flag's text to the 1 or 0 the engine expects.
 */
#include "tunnel/tunnel_definition.h"

#include <unordered_set>

#include "shared/unicode_text.h"

namespace harbrix {

namespace {

bool hasDuplicatePublicKeys(const std::vector<PeerDefinition>& peers) {
  std::unordered_set<TunnelKey> seen;
  for (const auto& peer : peers) {
    // insert reports false when an equal key is already in the set, so the scan stops at the first
    // repeated key.
    if (!seen.insert(peer.publicKey).second) return true;
  }
  return false;
}

}  // namespace

int engineFlag(std::string_view text) {
  const std::string lowered =
      unicode::lowercasedKey(unicode::trim(text, unicode::isWhitespaceOrNewline));
  return lowered == "on" || lowered == "1" || lowered == "true" || lowered == "yes" ? 1 : 0;
}

TunnelDefinition::TunnelDefinition(std::optional<std::string> name, InterfaceDefinition interface,
                                   std::vector<PeerDefinition> peers)
    : name_(std::move(name)), interface_(std::move(interface)), peers_(std::move(peers)) {
  // The check runs after the members are moved in, so a throw destroys them along with the
  // unfinished object.
  if (hasDuplicatePublicKeys(peers_))
    throw ParseError(ParseError::Case::multiplePeersWithSamePublicKey);
}

}  // namespace harbrix
