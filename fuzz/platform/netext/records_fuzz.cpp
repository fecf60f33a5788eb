// The record checks on what clients and providers send: a profile record
// (netextd's profile store), network settings, an error and start options.
// The input is JSON text; the whole value and its "profile", "settings",
// "error" and "options" members each go through every check. What a check
// accepts must come back unchanged from its own wire form, and a checked
// profile record must pass the check again as it is.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/netext/tunnel_options.h"
#include "platform/netext/wire_protocol.h"
#include "platform/service/profile_store.h"

using namespace harbrix::platform;
using nlohmann::json;

namespace {

// What `decode` reads, or none when it throws DecodingError.
template <typename T, typename Decode>
std::optional<T> attempt(Decode decode, const json& value) {
  try {
    return decode(value);
  } catch (const harbrix::DecodingError&) {
    return std::nullopt;
  }
}

void check(const json& value) {
  if (auto record = attempt<wire::ProfileRecord>(wire::ProfileRecord::decode, value)) {
    // The store keeps the record as text and reads it back.
    const auto parsed = json::parse(record->encode().dump(), nullptr, false);
    auto again = attempt<wire::ProfileRecord>(wire::ProfileRecord::decode, parsed);
    if (!again || !(*again == *record)) __builtin_trap();
  }
  if (auto entry = attempt<StoredProfile>(StoredProfile::decode, value)) {
    auto again = attempt<StoredProfile>(StoredProfile::decode, entry->encode());
    if (!again || !(again->record == entry->record) || again->identifier != entry->identifier ||
        !(again->owner == entry->owner))
      __builtin_trap();
  }
  if (auto settings = attempt<TunnelNetworkSettings>(wire::decodeSettings, value)) {
    auto again =
        attempt<TunnelNetworkSettings>(wire::decodeSettings, wire::encodeSettings(*settings));
    if (!again || !(*again == *settings)) __builtin_trap();
  }
  if (value.is_object() && value.contains("domain")) {
    const auto failure = wire::decodeError(value);
    if (!(wire::decodeError(wire::encodeError(failure)) == failure)) __builtin_trap();
  }
  if (auto options = wire::decodeOptions(value)) {
    const auto text = wire::encodeOptions(*options);
    auto again = wire::decodeOptions(json::parse(text.view()));
    if (!again || again->size() != options->size()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = wire::decodeBase64(wire::encodeBase64(text)); !bytes || *bytes != text)
    __builtin_trap();
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  check(value);
  if (value.is_object())
    for (const char* key : {"profile", "settings", "error", "options"})
      if (auto it = value.find(key); it != value.end()) check(*it);
  return 0;
}
