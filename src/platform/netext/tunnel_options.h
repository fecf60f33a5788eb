#pragma once
// Start options: what the app hands the provider when it starts a tunnel.
// netextd passes them on as the JSON text it received, unread.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "shared/secret.h"

namespace harbrix::platform {

// A start option's value as the app gave it: text, a whole number, a real
// number or a Boolean. Texts are secrets ("configuration-v1" holds the
// private key), which makes the options move-only.
using TunnelOptionValue = std::variant<Secret, std::int64_t, double, bool>;
using TunnelOptions = std::map<std::string, TunnelOptionValue>;

// Options of one entry (the map cannot be built from a list: its texts are move-only).
TunnelOptions singleOption(std::string key, TunnelOptionValue value);

namespace wire {

// The options as the text of one JSON object.
Secret encodeOptions(const TunnelOptions& options);
// Text, integer, real and Boolean values are kept; other values are dropped.
// nullopt for anything but an object. `value` is left to its owner to wipe.
std::optional<TunnelOptions> decodeOptions(const nlohmann::json& value);

}  // namespace wire
}  // namespace harbrix::platform
