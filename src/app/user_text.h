#pragma once
// What the model does with texts the user typed: trimming and counting
// characters as the user sees them.

#include <cstddef>
#include <string>
#include <string_view>

namespace harbrix {

// `text` without leading and trailing white space and line breaks.
std::string trimmedUserText(std::string_view text);

// User-perceived characters (grapheme clusters): "e" with a combining accent,
// or a flag of two regional indicators, counts as one.
std::size_t characterCount(std::string_view text);

}  // namespace harbrix
