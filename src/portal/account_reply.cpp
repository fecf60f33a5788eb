#include "portal/account_reply.h"

#include "shared/json_decoding.h"

namespace harbrix {

AccountReply AccountReply::decode(const nlohmann::json& json) {
  return {
      .access_token = decoding::required<std::string>(json, "access_token"),
      .user = decoding::required<MacAccount>(json, "user"),
      .device_key = decoding::optional<std::string>(json, "device_key"),
      .recovery_code = decoding::optional<std::string>(json, "recovery_code"),
  };
}

}  // namespace harbrix
