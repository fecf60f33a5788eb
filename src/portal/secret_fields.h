#pragma once
// Credential fields of the service's replies and the stored session, read with
// the rules of `decoding::required` and `decoding::optional` and kept as Secret.
// The JSON value keeps its own copy; whoever parsed the text wipes it.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/json_decoding.h"
#include "shared/secret.h"

namespace harbrix::decoding {

inline Secret requiredSecret(const nlohmann::json& object, std::string_view key) {
  return Secret::adopt(required<std::string>(object, key));
}

inline std::optional<Secret> optionalSecret(const nlohmann::json& object, std::string_view key) {
  std::optional<std::string> text = optional<std::string>(object, key);
  if (!text) return std::nullopt;
  return Secret::adopt(std::move(*text));
}

}  // namespace harbrix::decoding
