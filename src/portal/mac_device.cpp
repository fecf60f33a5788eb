/*
 * Builds a MacDevice from one reply object: "id" and "label" must be present, and
 * "active_server_id" may be missing.
 */
#include "portal/mac_device.h"

#include "shared/json_decoding.h"

namespace harbrix {

MacDevice MacDevice::decode(const nlohmann::json& json) {
  return {
      .id = decoding::required<std::int64_t>(json, "id"),
      .label = decoding::required<std::string>(json, "label"),
      .active_server_id = decoding::optional<std::int64_t>(json, "active_server_id"),
  };
}

}  // namespace harbrix
