/*
 * Decodes the description of a help-desk picture and decides whether it may be fetched. decode
 * checks only that keys are present and of the right type; valid applies the bounds on id, type,
 * size and dimensions.
 */
#include "portal/mac_support_image.h"

#include <algorithm>

#include "shared/json_decoding.h"

namespace harbrix {

namespace {

constexpr std::size_t kIdLength = 32;
constexpr std::int64_t kMaxBytes = 716800;
constexpr std::int64_t kMaxSide = 2048;

}  // namespace

MacSupportImage MacSupportImage::decode(const nlohmann::json& json) {
  return {
      .id = decoding::required<std::string>(json, "id"),
      .media_type = decoding::required<std::string>(json, "media_type"),
      .bytes = decoding::required<std::int64_t>(json, "bytes"),
      .width = decoding::required<std::int64_t>(json, "width"),
      .height = decoding::required<std::int64_t>(json, "height"),
  };
}

bool MacSupportImage::valid() const {
  // The id goes into a request path as received, so only lower-case hex passes.
  const bool hexID = id.size() == kIdLength && std::all_of(id.begin(), id.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
  // Every bound is inclusive: 716800 bytes (700 KiB) passes, 716801 fails, and a 0-pixel side
  // fails.
  return hexID && media_type == "image/jpeg" && bytes >= 1 && bytes <= kMaxBytes && width >= 1 &&
         width <= kMaxSide && height >= 1 && height <= kMaxSide;
}

}  // namespace harbrix
