#pragma once
// The device the service registered for a connection (POST "/devices").

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace harbrix {

struct MacDevice {
  std::int64_t id = 0;
  std::string label{};
  // The server the device is switched to now.
  std::optional<std::int64_t> active_server_id{};

  // Throws `DecodingError`; no field is validated.
  static MacDevice decode(const nlohmann::json& json);
};

}  // namespace harbrix
