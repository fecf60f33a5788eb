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

#include "platform/netext/wire_options.h"
#include "platform/netext/wire_protocol.h"
#include "platform/service/profile_store.h"

using namespace harbrix::platform;
using nlohmann::json;

namespace {

void check(const json& value) {
  std::string error;
  if (auto record = ProfileStore::checkRecord(value, &error)) {
    auto again = ProfileStore::checkRecord(*record, &error);
    if (!again || *again != *record) __builtin_trap();
    // The store keeps the record as text and reads it back.
    const auto parsed = json::parse(record->dump(), nullptr, false);
    if (parsed.is_discarded() || parsed != *record) __builtin_trap();
  }
  if (auto settings = wire::settingsFromJson(value, &error)) {
    auto again = wire::settingsFromJson(wire::toJson(*settings), &error);
    if (!again || !(*again == *settings)) __builtin_trap();
  }
  if (auto failure = wire::errorFromJson(value)) {
    auto again = wire::errorFromJson(wire::toJson(*failure));
    if (!again || !(*again == *failure)) __builtin_trap();
  }
  if (auto options = wire::optionsFromJson(value)) {
    auto again = wire::optionsFromJson(wire::toJson(*options));
    if (!again || *again != *options) __builtin_trap();
    wire::wipeOptions(*options);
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
