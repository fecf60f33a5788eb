/*
 * Decodes the service's account reply, with access_token and user required, and device_key and
 * recovery_code allowed to be absent.
 */
#include "portal/account_reply.h"

#include "portal/secret_fields.h"

namespace harbrix {

AccountReply AccountReply::decode(const nlohmann::json& json) {
  return {
      .access_token = decoding::requiredSecret(json, "access_token"),
      .user = decoding::required<MacAccount>(json, "user"),
      .device_key = decoding::optionalSecret(json, "device_key"),
      .recovery_code = decoding::optionalSecret(json, "recovery_code"),
  };
}

}  // namespace harbrix
