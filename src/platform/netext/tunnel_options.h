#pragma once
// Start options: what the app hands the provider when it starts a tunnel.
// The wire codec carries them and the provider side receives them.

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace harbrix::platform {

// A start option's value as the app gave it: text, a whole number, a real
// number or a Boolean. "configuration-v1" holds text, and it holds a secret.
using TunnelOptionValue = std::variant<std::string, std::int64_t, double, bool>;
using TunnelOptions = std::map<std::string, TunnelOptionValue>;

}  // namespace harbrix::platform
