#pragma once
// Reading a bundle's CFBundleVersion as the number the replacement rule
// compares.

#include <cstdint>
#include <optional>
#include <string_view>

namespace harbrix {

// An optional "+" or "-" and one or more ASCII digits, nothing else, with a
// value that fits in 64 unsigned bits. A negative value fails unless it is
// zero ("-0"); an empty text, blanks, dots and a lone sign fail.
std::optional<std::uint64_t> parseBundleVersion(std::string_view text);

}  // namespace harbrix
