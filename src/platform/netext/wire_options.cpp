/*
 * Converts start options to and from a JSON tree and clears them, reading text values as plain
 * strings. Other value types pass straight through to nlohmann.
 */
#include "platform/netext/wire_options.h"

#include "platform/netext/message_codec.h"

namespace harbrix::platform::wire {

nlohmann::json toJson(const TunnelOptions& options) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& entry : options) {
    // Each variant alternative is written through nlohmann's own conversion for its type.
    std::visit([&](const auto& v) { out[entry.first] = v; }, entry.second);
  }
  return out;
}

std::optional<TunnelOptions> optionsFromJson(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  TunnelOptions out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto& v = it.value();
    if (v.is_string()) out.emplace(it.key(), v.get<std::string>());
    else if (v.is_boolean()) out.emplace(it.key(), v.get<bool>());
    else if (v.is_number_integer()) out.emplace(it.key(), v.get<std::int64_t>());
    else if (v.is_number_float()) out.emplace(it.key(), v.get<double>());
  }
  return out;
}

// Text values are overwritten before the map is cleared, so the cleared entries do not leave their
// contents behind.
void wipeOptions(TunnelOptions& options) {
  for (auto& [key, value] : options) {
    if (auto* text = std::get_if<std::string>(&value)) wipeString(*text);
  }
  options.clear();
}

}  // namespace harbrix::platform::wire
