#pragma once
// The service's answer to the account set-up, resume and recovery requests. It holds
// credentials: it has no stream operator and is never printed.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "portal/mac_account.h"
#include "shared/secret.h"

namespace harbrix {

struct AccountReply {
  Secret access_token{};
  MacAccount user{};
  std::optional<Secret> device_key{};
  std::optional<Secret> recovery_code{};

  // Keys "access_token", "user", "device_key", "recovery_code"; throws `DecodingError`.
  // Nothing is validated here: `MacSession::established` and `resumed` judge the values.
  static AccountReply decode(const nlohmann::json& json);
};

}  // namespace harbrix
