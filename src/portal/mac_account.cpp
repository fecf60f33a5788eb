/*
 * Maps MacAccount to and from JSON; the id and username are required, and auto_public_name is
 * optional.
 */
#include "portal/mac_account.h"

#include "shared/json_decoding.h"

namespace harbrix {

MacAccount MacAccount::decode(const nlohmann::json& json) {
  return {
      .id = decoding::required<std::int64_t>(json, "id"),
      .username = decoding::required<std::string>(json, "username"),
      .auto_public_name = decoding::optional<std::string>(json, "auto_public_name"),
  };
}

nlohmann::json MacAccount::encode() const {
  nlohmann::json json = {{"id", id}, {"username", username}};
  // An absent name leaves the key out, so decoding the output gives the same optional.
  if (auto_public_name) json["auto_public_name"] = *auto_public_name;
  return json;
}

}  // namespace harbrix
