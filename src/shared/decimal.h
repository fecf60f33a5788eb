#pragma once
// The one reader of decimal numbers in texts this system is given (command
// lines, the engine's set text, the configuration text, stored records).
//
// The whole text must be the number: no sign but a '-' for signed types, no
// space, no '+', no base prefix; a value outside [min, max] is no number.

#include <charconv>
#include <concepts>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace harbrix {

template <std::integral T>
std::optional<T> parseDecimal(std::string_view text, T min = std::numeric_limits<T>::min(),
                              T max = std::numeric_limits<T>::max()) {
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
    return std::nullopt;
  return value;
}

}  // namespace harbrix
