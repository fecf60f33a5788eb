#pragma once
// The service's account as its replies carry it.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace harbrix {

struct MacAccount {
  std::int64_t id = 0;
  std::string username{};
  // The public name the service may set; left out of the JSON when none.
  std::optional<std::string> auto_public_name{};

  // Keys "id", "username", "auto_public_name"; throws `DecodingError`.
  static MacAccount decode(const nlohmann::json& json);
  nlohmann::json encode() const;

  bool operator==(const MacAccount&) const = default;
};

}  // namespace harbrix
