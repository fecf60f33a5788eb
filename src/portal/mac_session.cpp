/*
 * Builds, checks, copies, compares and serialises the stored sign-in session. established makes a
 * session from a first account reply, and resumed replaces only the token and user of an existing
 * one. decode and encode map the session to JSON, and decodeText and encodeText wrap them so that
 * the credential texts left in the JSON value are wiped on success and on failure.
 */
#include "portal/mac_session.h"

#include "portal/portal_failure.h"
#include "portal/portal_request.h"
#include "portal/secret_fields.h"
#include "shared/json_decoding.h"

namespace harbrix {

namespace {

// Bounds in bytes, inclusive; a reply outside them is refused, so a 31-byte device key fails and a
// 32-byte one passes.
constexpr std::size_t kMinDeviceKey = 32;
constexpr std::size_t kMaxDeviceKey = 128;
constexpr std::size_t kMinRecoveryCode = 24;
constexpr std::size_t kMaxRecoveryCode = 128;

// Only printable ASCII passes `validHeader`, so for a value that passed, bytes and
// characters agree and the byte length is the character length.
bool credential(const std::optional<Secret>& value, std::size_t min, std::size_t max) {
  // A missing value fails first, so the dereferences after it only run on a present one.
  return value && PortalRequest::validHeader(value->view()) && value->size() >= min &&
         value->size() <= max;
}

// The platform's textual UUID form only: 8-4-4-4-12 hexadecimal digits, either case.
// QUuid alone would also take braces and other spellings.
bool uuidText(const std::string& text) {
  // 36 is 32 hex digits plus 4 hyphens at indexes 8, 13, 18 and 23, as in
  // "123e4567-e89b-12d3-a456-426614174000".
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

constexpr const char* kCredentialKeys[] = {"token", "deviceKey", "recoveryCode"};

// The JSON library keeps its own copies of the credentials' texts.
void wipeCredentialValues(nlohmann::json& json) {
  if (!json.is_object()) return;
  for (const char* key : kCredentialKeys) {
    const auto found = json.find(key);
    if (found != json.end() && found->is_string()) {
      Secret::wipe(found->get_ref<std::string&>());
    }
  }
}

// Written straight into the JSON value, so that it holds the only copy.
void putSecret(nlohmann::json& json, const char* key, const Secret& value) {
  nlohmann::json& slot = json[key];
  slot = std::string();
  slot.get_ref<std::string&>().assign(value.view());
}

}  // namespace

// Each credential goes through its own clone; the other fields are copied.
MacSession MacSession::clone() const {
  return {
      .deviceID = deviceID,
      .token = token.clone(),
      .deviceKey = deviceKey.clone(),
      .recoveryCode = recoveryCode.clone(),
      .user = user,
      .selectedServer = selectedServer,
  };
}

bool operator==(const MacSession& a, const MacSession& b) {
  // Every credential is compared, whatever the others gave.
  const bool token = a.token.equals(b.token);
  const bool deviceKey = a.deviceKey.equals(b.deviceKey);
  const bool recoveryCode = a.recoveryCode.equals(b.recoveryCode);
  return a.deviceID == b.deviceID && token && deviceKey && recoveryCode && a.user == b.user &&
         a.selectedServer == b.selectedServer;
}

MacSession MacSession::established(const AccountReply& reply, const QUuid& deviceID) {
  // The new session takes every credential from this reply, so all must be usable: a positive user
  // id, a header-safe token, and a device key and recovery code within their bounds.
  if (reply.user.id <= 0 || !PortalRequest::validHeader(reply.access_token.view()) ||
      !credential(reply.device_key, kMinDeviceKey, kMaxDeviceKey) ||
      !credential(reply.recovery_code, kMinRecoveryCode, kMaxRecoveryCode)) {
    throw PortalFailure::invalidResponse();
  }
  return {
      .deviceID = deviceID,
      .token = reply.access_token.clone(),
      .deviceKey = reply.device_key->clone(),
      .recoveryCode = reply.recovery_code->clone(),
      .user = reply.user,
      .selectedServer = std::nullopt,
  };
}

MacSession MacSession::resumed(const AccountReply& reply) const {
  // The reply must be for the same account; a different user id or an unusable token throws and
  // leaves this session as it was.
  if (reply.user.id != user.id || !PortalRequest::validHeader(reply.access_token.view())) {
    throw PortalFailure::invalidResponse();
  }
  // The resume reply may repeat a device key or recovery code; the stored ones stay.
  MacSession session = clone();
  session.token = reply.access_token.clone();
  session.user = reply.user;
  return session;
}

MacSession MacSession::decode(const nlohmann::json& json) {
  const auto deviceText = decoding::required<std::string>(json, "deviceID");
  // Checked before QUuid parsing, so only the 36-character form reaches fromString.
  if (!uuidText(deviceText)) throw DecodingError("\"deviceID\": expected a UUID");
  return {
      .deviceID = QUuid::fromString(QLatin1StringView(deviceText.data(), deviceText.size())),
      .token = decoding::requiredSecret(json, "token"),
      .deviceKey = decoding::requiredSecret(json, "deviceKey"),
      .recoveryCode = decoding::requiredSecret(json, "recoveryCode"),
      .user = decoding::required<MacAccount>(json, "user"),
      .selectedServer = decoding::optional<std::int64_t>(json, "selectedServer"),
  };
}

nlohmann::json MacSession::encode() const {
  // The device id is written upper-case without braces, a form that uuidText accepts on the next
  // decode.
  nlohmann::json json = {
      {"deviceID", deviceID.toString(QUuid::WithoutBraces).toUpper().toStdString()},
      {"user", user.encode()},
  };
  putSecret(json, "token", token);
  putSecret(json, "deviceKey", deviceKey);
  putSecret(json, "recoveryCode", recoveryCode);
  // With no selected server the key is left out, and decode reads it back as none.
  if (selectedServer) json["selectedServer"] = *selectedServer;
  return json;
}

MacSession MacSession::decodeText(const Secret& text) {
  // A parse error escapes here, before there is any JSON value to wipe.
  nlohmann::json json = nlohmann::json::parse(text.view());
  try {
    MacSession session = decode(json);
    // The JSON value still holds the credential texts after decode has read them.
    wipeCredentialValues(json);
    return session;
  } catch (...) {
    wipeCredentialValues(json);
    throw;
  }
}

Secret MacSession::encodeText() const {
  nlohmann::json json = encode();
  // The dumped text, credentials included, becomes the returned Secret; the copies still in the
  // JSON value are wiped next.
  Secret text = Secret::adopt(json.dump());
  wipeCredentialValues(json);
  return text;
}

}  // namespace harbrix
