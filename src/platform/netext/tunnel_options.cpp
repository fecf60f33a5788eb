/*
 * Builds and reads the app's start options. encodeOptions turns the option map into the text of
 * one JSON object, held as a Secret, and decodeOptions turns a received JSON object back into a
 * map with its texts as Secrets.
 */
#include "platform/netext/tunnel_options.h"

#include "platform/netext/message_codec.h"

namespace harbrix::platform {

TunnelOptions singleOption(std::string key, TunnelOptionValue value) {
  TunnelOptions options;
  // A map built with emplace avoids copying the move-only Secret.
  options.emplace(std::move(key), std::move(value));
  return options;
}

namespace wire {

Secret encodeOptions(const TunnelOptions& options) {
  nlohmann::json tree = nlohmann::json::object();
  for (const auto& [key, value] : options) {
    std::visit(
        [&, &key = key](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Secret>) {
            tree[key] = std::string(v.view());
          } else {
            tree[key] = v;
          }
        },
        value);
  }
  Secret text = encodeJson(tree);
  wipeJson(tree);
  return text;
}

std::optional<TunnelOptions> decodeOptions(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  TunnelOptions out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto& v = it.value();
    // Texts come back as Secrets. Unsigned numbers pass the integer test and are read as int64.
    // Arrays, objects and null are skipped without error.
    if (v.is_string())
      out.emplace(it.key(), Secret(v.get_ref<const std::string&>()));
    else if (v.is_boolean())
      out.emplace(it.key(), v.get<bool>());
    else if (v.is_number_integer())
      out.emplace(it.key(), v.get<std::int64_t>());
    else if (v.is_number_float())
      out.emplace(it.key(), v.get<double>());
  }
  return out;
}

}  // namespace wire
}  // namespace harbrix::platform
