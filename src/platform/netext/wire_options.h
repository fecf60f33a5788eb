#pragma once
// Start options and app-message bytes on the wire.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/netext/tunnel_options.h"

namespace harbrix::platform::wire {

nlohmann::json toJson(const TunnelOptions& options);
// Text, integer, real and Boolean values are kept; other values are dropped.
// nullopt for anything but an object.
std::optional<TunnelOptions> optionsFromJson(const nlohmann::json& value);
void wipeOptions(TunnelOptions& options);

}  // namespace harbrix::platform::wire
