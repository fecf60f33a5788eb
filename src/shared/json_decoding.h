#pragma once
// The one way the app reads the service's JSON and its own stored records.
//
// Records declare `static T decode(const nlohmann::json&)` and read their keys with
// `decoding::required` and `decoding::optional`; nothing else checks JSON types.
// The rules follow the reader the service's replies were designed for:
//  - a required key must be present, not null and of the declared JSON type;
//  - an optional key may be absent or null, and otherwise must have the declared type;
//  - keys a record does not declare are ignored;
//  - a string is not a number, a Boolean is not a number, a number is not a Boolean;
//  - an integer field takes a number without a fractional part (5 and 5.0, not 5.5)
//    that fits the field's type; a negative number never fits an unsigned field; a
//    number written with a fraction or exponent must lie within +-(2^53 - 1).
// Every failure is one `DecodingError`; its text names the key and the expectation,
// never the value (values may be credentials).

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace harbrix {

// A JSON text or value that does not have the shape a record declares. The service
// client reports it as `PortalFailure::invalidResponse`.
class DecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace decoding {

// A record that reads itself from a JSON value.
template <typename T>
concept Record = requires(const nlohmann::json& value) {
  { T::decode(value) } -> std::same_as<T>;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// Parses a complete JSON text (UTF-8). Invalid JSON, trailing garbage and invalid
// UTF-8 are a `DecodingError`.
nlohmann::json parse(std::string_view text);

namespace detail {

[[noreturn]] void fail(const std::string& expectation);
[[noreturn]] void failAt(std::string_view key, const DecodingError& inner);
[[noreturn]] void failAt(std::size_t index, const DecodingError& inner);

// The value as T, range-checked before narrowing. JSON integers arrive as signed or
// unsigned 64-bit; a float (5.0, 1e2) counts only when it is integral and exact.
template <typename T>
T integer(const nlohmann::json& value) {
  using Limits = std::numeric_limits<T>;
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(Limits::max())) fail("an integer in range");
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) fail("a non-negative integer");
      if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(Limits::max()))
        fail("an integer in range");
    } else {
      if (v < static_cast<std::int64_t>(Limits::min()) ||
          v > static_cast<std::int64_t>(Limits::max()))
        fail("an integer in range");
    }
    return static_cast<T>(v);
  }
  if (value.is_number_float()) {
    // Only where a double holds every integer exactly: beyond 2^53 the parser may have
    // rounded an out-of-range or fractional literal onto an integer.
    constexpr double kExact = 9007199254740991.0;  // 2^53 - 1
    const double v = value.get<double>();
    if (!std::isfinite(v) || std::trunc(v) != v) fail("an integer");
    if (v < -kExact || v > kExact) fail("an integer in range");
    if (v < 0) return integer<T>(nlohmann::json(static_cast<std::int64_t>(v)));
    return integer<T>(nlohmann::json(static_cast<std::uint64_t>(v)));
  }
  fail("an integer");
}

}  // namespace detail

// Decodes one JSON value as T: bool, std::string, an integer type, std::vector of a
// decodable type, or a `Record`.
template <typename T>
T value(const nlohmann::json& json) {
  if constexpr (std::same_as<T, bool>) {
    if (!json.is_boolean()) detail::fail("a Boolean");
    return json.get<bool>();
  } else if constexpr (std::same_as<T, std::string>) {
    if (!json.is_string()) detail::fail("a string");
    return json.get_ref<const std::string&>();
  } else if constexpr (std::integral<T>) {
    return detail::integer<T>(json);
  } else if constexpr (IsVector<T>::value) {
    if (!json.is_array()) detail::fail("an array");
    T result;
    result.reserve(json.size());
    std::size_t index = 0;
    for (const auto& element : json) {
      try {
        result.push_back(value<typename T::value_type>(element));
      } catch (const DecodingError& error) {
        detail::failAt(index, error);
      }
      ++index;
    }
    return result;
  } else {
    static_assert(Record<T>, "no JSON decoding for this type");
    return T::decode(json);
  }
}

// The object's key as T; absent or null is a `DecodingError`. `object` must be a
// JSON object.
template <typename T>
T required(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) detail::fail("an object");
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) detail::failAt(key, DecodingError("missing"));
  try {
    return value<T>(*found);
  } catch (const DecodingError& error) {
    detail::failAt(key, error);
  }
}

// The object's key as T, or none when it is absent or null.
template <typename T>
std::optional<T> optional(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) detail::fail("an object");
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  try {
    return value<T>(*found);
  } catch (const DecodingError& error) {
    detail::failAt(key, error);
  }
}

// Parses a JSON text and decodes it as T (a record or a list of records).
template <typename T>
T decode(std::string_view text) {
  return value<T>(parse(text));
}

}  // namespace decoding
}  // namespace harbrix
