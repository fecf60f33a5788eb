#pragma once
// The one hex codec. Encoding writes lower-case digits; decoding takes either
// case and runs in time that depends on the length only, so decoding a key
// tells nothing about it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shared/secret.h"

namespace harbrix {

std::string hexEncode(std::span<const std::uint8_t> bytes);
// For key material: the digits never sit in a plain string.
Secret hexEncodeSecret(std::span<const std::uint8_t> bytes);

// Fills `out` from exactly 2 * out.size() digits. On false (wrong length or a
// character that is no hex digit) `out` is zeroed.
bool hexDecode(std::string_view text, std::span<std::uint8_t> out);

}  // namespace harbrix
