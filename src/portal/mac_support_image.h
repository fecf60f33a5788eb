#pragma once
// The description of one picture attached to a help-desk message.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace harbrix {

struct MacSupportImage {
  std::string id{};
  std::string media_type{};
  std::int64_t bytes = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;

  // Throws `DecodingError`; no field is validated.
  static MacSupportImage decode(const nlohmann::json& json);

  // Whether the picture may be fetched and shown: a 32-character lower-case hex id,
  // "image/jpeg", 1 to 716800 bytes, 1 to 2048 pixels per side.
  bool valid() const;
};

}  // namespace harbrix
