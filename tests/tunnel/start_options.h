#pragma once
// Start options as the app gives them, for the provider's tests. A text goes
// in as the options' own text type (alternative 0 of TunnelOptionValue),
// whichever that is, and nothing here copies a set of options.

#include <string>
#include <utility>
#include <variant>

#include "platform/netext/ne_packet_tunnel_provider.h"

namespace harbrix::testing {

inline platform::TunnelOptions textOption(const std::string& name, const std::string& text) {
  platform::TunnelOptions options;
  options.emplace(name, platform::TunnelOptionValue(std::in_place_index<0>, text));
  return options;
}

template <typename Value>
platform::TunnelOptions valueOption(const std::string& name, Value value) {
  platform::TunnelOptions options;
  options.emplace(name, value);
  return options;
}

}  // namespace harbrix::testing
