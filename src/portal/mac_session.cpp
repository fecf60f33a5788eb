#include "portal/mac_session.h"

#include "shared/json_decoding.h"
#include "portal/portal_failure.h"
#include "portal/portal_request.h"

namespace harbrix {

namespace {

constexpr std::size_t kMinDeviceKey = 32;
constexpr std::size_t kMaxDeviceKey = 128;
constexpr std::size_t kMinRecoveryCode = 24;
constexpr std::size_t kMaxRecoveryCode = 128;

// Only printable ASCII passes `validHeader`, so for a value that passed, bytes and
// characters agree and the byte length is the character length.
bool credential(const std::optional<std::string>& value, std::size_t min, std::size_t max) {
  return value && PortalRequest::validHeader(*value) && value->size() >= min &&
         value->size() <= max;
}

// The platform's textual UUID form only: 8-4-4-4-12 hexadecimal digits, either case.
// QUuid alone would also take braces and other spellings.
bool uuidText(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

MacSession MacSession::established(const AccountReply& reply, const QUuid& deviceID) {
  if (reply.user.id <= 0 || !PortalRequest::validHeader(reply.access_token) ||
      !credential(reply.device_key, kMinDeviceKey, kMaxDeviceKey) ||
      !credential(reply.recovery_code, kMinRecoveryCode, kMaxRecoveryCode)) {
    throw PortalFailure::invalidResponse();
  }
  return {
      .deviceID = deviceID,
      .token = reply.access_token,
      .deviceKey = *reply.device_key,
      .recoveryCode = *reply.recovery_code,
      .user = reply.user,
      .selectedServer = std::nullopt,
  };
}

MacSession MacSession::resumed(const AccountReply& reply) const {
  if (reply.user.id != user.id || !PortalRequest::validHeader(reply.access_token)) {
    throw PortalFailure::invalidResponse();
  }
  // The resume reply may repeat a device key or recovery code; the stored ones stay.
  MacSession session = *this;
  session.token = reply.access_token;
  session.user = reply.user;
  return session;
}

MacSession MacSession::decode(const nlohmann::json& json) {
  const auto deviceText = decoding::required<std::string>(json, "deviceID");
  if (!uuidText(deviceText)) throw DecodingError("\"deviceID\": expected a UUID");
  return {
      .deviceID = QUuid::fromString(QLatin1StringView(deviceText.data(), deviceText.size())),
      .token = decoding::required<std::string>(json, "token"),
      .deviceKey = decoding::required<std::string>(json, "deviceKey"),
      .recoveryCode = decoding::required<std::string>(json, "recoveryCode"),
      .user = decoding::required<MacAccount>(json, "user"),
      .selectedServer = decoding::optional<std::int64_t>(json, "selectedServer"),
  };
}

nlohmann::json MacSession::encode() const {
  nlohmann::json json = {
      {"deviceID", deviceID.toString(QUuid::WithoutBraces).toUpper().toStdString()},
      {"token", token},
      {"deviceKey", deviceKey},
      {"recoveryCode", recoveryCode},
      {"user", user.encode()},
  };
  if (selectedServer) json["selectedServer"] = *selectedServer;
  return json;
}

}  // namespace harbrix
