#pragma once
// The counter record the extension sends back for the provider message
// "transfer-v1": received and sent byte counts of one tunnel session.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbrix {

struct HRXTransfer {
  using Bytes = std::vector<std::uint8_t>;

  // Counts stay below 2^53 so that every JSON reader holds them exactly.
  static constexpr std::uint64_t maxCount = (std::uint64_t{1} << 53) - 1;
  static constexpr std::size_t maxSessionBytes = 64;
  static constexpr std::size_t maxReplyBytes = 256;
  static constexpr std::size_t maxRuntimeBytes = 65536;

  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  std::string session;

  friend bool operator==(const HRXTransfer&, const HRXTransfer&) = default;

  // The whole provider message: the bytes of "transfer-v1".
  static const Bytes& request();

  // Extension side: reads "rx_bytes" and "tx_bytes" from the engine's runtime
  // text. Nothing unless each appears exactly once with a decimal value below
  // 2^53 and the session is 1 to 64 bytes.
  static std::optional<HRXTransfer> parseRuntime(const std::optional<std::string_view>& runtime,
                                                 std::string_view session);

  // App side: checks a reply of at most 256 bytes. Nothing for anything that
  // is not an object with unsigned integers "rx" and "tx" up to 2^53 - 1 and a
  // string "session" of 1 to 64 bytes; unknown members are ignored.
  static std::optional<HRXTransfer> decode(const std::optional<Bytes>& reply);
  static std::optional<HRXTransfer> decode(std::string_view reply);

  // {"rx":…,"tx":…,"session":"…"} in this member order, no blanks.
  std::string encodedText() const;
  Bytes encoded() const;
};

// nlohmann-json hooks. to_json keeps the member order only for
// nlohmann::ordered_json; from_json throws std::invalid_argument for a
// missing member or a wrong type (no range checks: decode() does those).
void to_json(nlohmann::ordered_json& j, const HRXTransfer& t);
void to_json(nlohmann::json& j, const HRXTransfer& t);
void from_json(const nlohmann::json& j, HRXTransfer& t);

}  // namespace harbrix
