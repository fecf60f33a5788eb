#pragma once
// Small UTF-8 helpers for the configuration text: scalar decoding, the
// line-break and white-space sets, trimming and key lower-casing. A fixed
// table of code points keeps this free of ICU and Qt.
//
// Invalid UTF-8 never stops a scan: each byte that does not start a
// well-formed sequence reads as U+FFFD of length one, which is neither a line
// break nor white space, so such bytes stay inside the text unchanged.

#include <cstddef>
#include <string>
#include <string_view>

namespace harbrix::unicode {

struct Scalar {
  char32_t value;
  std::size_t length;  // bytes taken, 1 to 4
  bool valid;
};

// Decodes the scalar at text[pos]; pos must be below text.size().
Scalar decodeAt(std::string_view text, std::size_t pos) noexcept;

bool isValidUTF8(std::string_view text) noexcept;

// U+000A, U+000B, U+000C, U+000D, U+0085, U+2028, U+2029.
bool isLineBreak(char32_t c) noexcept;
// Tab and the space separators (general category Zs).
bool isWhitespace(char32_t c) noexcept;
// The union of the two sets above (the White_Space property).
bool isWhitespaceOrNewline(char32_t c) noexcept;

using CharacterPredicate = bool (*)(char32_t) noexcept;

// Drops leading and trailing scalars for which the predicate holds.
std::string_view trim(std::string_view text, CharacterPredicate drop) noexcept;

// Lower-cases ASCII letters and maps KELVIN SIGN to "k" (the one non-ASCII
// scalar whose lower case is ASCII); everything else is kept as it is, which
// is enough to compare against the ASCII key names.
std::string lowercasedKey(std::string_view text);

}  // namespace harbrix::unicode
