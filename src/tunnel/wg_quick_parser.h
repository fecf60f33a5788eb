#pragma once
// The pieces of the wg-quick parser that are useful on their own: the section
// collators, list splitting and the 16-bit number rule. The keys and their
// rules are the table in configuration_keys.h;
// TunnelDefinition::fromWgQuickConfig() is the entry point.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/secret.h"
#include "shared/unicode_text.h"
#include "tunnel/tunnel_definition.h"

namespace harbrix {

// One section's keys, lower-cased, to their trimmed values (which may hold
// key text: the values wipe themselves).
using SectionAttributes = std::map<std::string, Secret>;

// Build one section's record or throw its ParseError.
InterfaceDefinition collateInterfaceAttributes(const SectionAttributes& attributes);
PeerDefinition collatePeerAttributes(const SectionAttributes& attributes);

// Splits at the separator, drops empty pieces, then trims each remaining piece
// when a trimming set is given; a piece that trims to nothing stays as "".
std::vector<std::string> splitToArray(std::string_view text, char separator,
                                      unicode::CharacterPredicate trimming = nullptr);

// ASCII digits with an optional leading "+" ("-" only before all-zero digits),
// value 0 to 65535, nothing else.
std::optional<std::uint16_t> parseUInt16(std::string_view text) noexcept;

}  // namespace harbrix
