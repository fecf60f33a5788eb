#pragma once
// The pieces of the wg-quick parser that are useful on their own: the key
// tables, the section collators, list splitting and the 16-bit number rule.
// TunnelDefinition::fromWgQuickConfig is the entry point.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/unicode_text.h"
#include "tunnel/tunnel_definition.h"

namespace harbrix {

// One section's keys, lower-cased, to their trimmed values.
using SectionAttributes = std::map<std::string, std::string>;

inline constexpr std::array<std::string_view, 30> interfaceKeys = {"privatekey",
                                                                   "listenport",
                                                                   "address",
                                                                   "dns",
                                                                   "mtu",
                                                                   "jc",
                                                                   "jmin",
                                                                   "jmax",
                                                                   "s1",
                                                                   "s2",
                                                                   "s3",
                                                                   "s4",
                                                                   "h1",
                                                                   "h2",
                                                                   "h3",
                                                                   "h4",
                                                                   "i1",
                                                                   "i2",
                                                                   "i3",
                                                                   "i4",
                                                                   "i5",
                                                                   "headerprotectionkey",
                                                                   "contentpaddingaddition",
                                                                   "rekeyaftertime",
                                                                   "rekeytimeout",
                                                                   "rejectaftertime",
                                                                   "keepalivetimeout",
                                                                   "maxhandshakeattempts",
                                                                   "randomtrailers",
                                                                   "disablecookies"};

inline constexpr std::array<std::string_view, 5> peerKeys = {
    "publickey", "presharedkey", "allowedips", "endpoint", "persistentkeepalive"};

// Keys whose repeats are joined with "," instead of failing.
inline constexpr std::array<std::string_view, 3> repeatableKeys = {"address", "allowedips", "dns"};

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
