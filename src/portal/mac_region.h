#pragma once
// One VPN server as the service lists it (GET "/servers").

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace harbrix {

struct MacRegion {
  std::int64_t id = 0;
  std::string name{};
  std::optional<std::string> display_name{};
  std::optional<std::string> location{};
  std::optional<std::string> country_code{};
  // "wireguard" or "amneziawg".
  std::optional<std::string> server_type{};
  std::optional<std::string> server_category{};
  std::optional<bool> slot_eligible{};
  std::optional<std::string> status{};

  // Throws `DecodingError`; no field is validated.
  static MacRegion decode(const nlohmann::json& json);

  // The country shown for the server: the English name of the resolved country, else
  // a non-empty `location`, else `name`.
  std::string country() const;
  // The flag emoji of the resolved country, or the globe U+1F310.
  std::string flag() const;

  bool operator==(const MacRegion&) const = default;
};

}  // namespace harbrix
