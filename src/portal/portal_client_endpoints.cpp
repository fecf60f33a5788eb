/*
 * Implements the service's endpoints on top of PortalClient::call and its get and post helpers,
 * along with the decode functions of the client's reply records. Each endpoint builds its path and
 * JSON body first, then awaits one call that decodes the reply into its record. The bootstrap and
 * recover calls send a device identifier and no session; the others send the stored session. The
 * two support posts share one body shape with an optional base64 JPEG.
 */
#include "portal/portal_client.h"
#include "portal/secret_fields.h"

namespace harbrix {
namespace {

// Request bodies carry the device id in lower case without braces, such as
// "123e4567-e89b-12d3-a456-426614174000", while the stored session writes it in upper case.
std::string lowerUuid(const QUuid& id) {
  return id.toString(QUuid::WithoutBraces).toLower().toStdString();
}

// The picture goes under "image" as an object with the single key "data_base64"; with no picture,
// the body holds only "message".
nlohmann::json supportBody(std::string message, const std::optional<QByteArray>& jpeg) {
  nlohmann::json body = {{"message", std::move(message)}};
  if (jpeg) body["image"] = {{"data_base64", jpeg->toBase64().toStdString()}};
  return body;
}

// Request bodies and paths are built outside the co_await expressions: g++ 12
// miscompiles braced initialisers of string literals inside them.
nlohmann::json object(std::initializer_list<std::pair<const char*, nlohmann::json>> members) {
  // Starts from an empty object, so an empty list still yields {} rather than null.
  nlohmann::json body = nlohmann::json::object();
  // A repeated key keeps its last value.
  for (const auto& [key, value] : members) body[key] = value;
  return body;
}

}  // namespace

PortalClient::Receipt PortalClient::Receipt::decode(const nlohmann::json& json) {
  // A reply without "status" still decodes, with status none.
  return {decoding::optional<std::string>(json, "status")};
}

PortalClient::Unread PortalClient::Unread::decode(const nlohmann::json& json) {
  return {decoding::required<std::int64_t>(json, "unread")};
}

PortalClient::Configuration PortalClient::Configuration::decode(const nlohmann::json& json) {
  // Both keys are optional, so a reply with neither decodes with both empty; choosing between them
  // is left to the caller.
  return {decoding::optionalSecret(json, "config_text"), decoding::optionalSecret(json, "config")};
}

PortalClient::Name PortalClient::Name::decode(const nlohmann::json& json) {
  return {decoding::required<std::string>(json, "name"),
          decoding::required<std::string>(json, "account_reference")};
}

PortalClient::Deletion PortalClient::Deletion::decode(const nlohmann::json& json) {
  // "deleted" must be a JSON boolean; false still decodes, and the caller decides what it means.
  return {decoding::required<bool>(json, "deleted")};
}

PortalClient::SupportCapabilities PortalClient::SupportCapabilities::decode(
    const nlohmann::json& json) {
  return {decoding::required<bool>(json, "images"),
          decoding::required<std::int64_t>(json, "max_image_bytes")};
}

PortalClient::SupportPicture PortalClient::SupportPicture::decode(const nlohmann::json& json) {
  return {decoding::required<std::string>(json, "media_type"),
          decoding::required<std::string>(json, "data_base64")};
}

// There is no session yet: the identifier goes both to call for the request and into the body as
// device_id.
Task<AccountReply> PortalClient::bootstrap(QUuid deviceID) {
  auto body = object({{"device_id", lowerUuid(deviceID)}});
  co_return co_await call<AccountReply>("/auth/auto/bootstrap", "POST", std::nullopt, deviceID,
                                        std::move(body));
}

Task<AccountReply> PortalClient::resume(MacSession session) {
  // device_id is read here because session is moved into post on the next line.
  auto body = object({{"device_id", lowerUuid(session.deviceID)}});
  co_return co_await post<AccountReply>("/auth/auto/resume", std::move(session), std::move(body));
}

Task<AccountReply> PortalClient::recover(QUuid deviceID, Secret recoveryCode) {
  auto body = object({{"device_id", lowerUuid(deviceID)}});
  // Written straight into the body, whose texts `fetch` wipes.
  body["recovery_code"] = std::string();
  body["recovery_code"].get_ref<std::string&>().assign(recoveryCode.view());
  co_return co_await call<AccountReply>("/auth/auto/recover", "POST", std::nullopt, deviceID,
                                        std::move(body));
}

Task<PortalClient::Name> PortalClient::saveName(MacSession session, std::string name) {
  auto body = object({{"name", name}});
  co_return co_await post<Name>("/auth/auto/name", std::move(session), std::move(body));
}

Task<PortalClient::Deletion> PortalClient::deleteAccount(MacSession session) {
  // Every deletion request sends the fixed confirmation text "DELETE".
  auto body = object({{"confirmation", "DELETE"}});
  co_return co_await post<Deletion>("/auth/delete-account", std::move(session), std::move(body));
}

Task<std::vector<MacRegion>> PortalClient::servers(MacSession session) {
  // Passing std::vector as T makes call decode the reply as a list of MacRegion records.
  co_return co_await get<std::vector<MacRegion>>("/servers", std::move(session));
}

Task<PortalClient::Unread> PortalClient::unreadCount(MacSession session) {
  co_return co_await get<Unread>("/support/unread-count", std::move(session));
}

Task<MacDevice> PortalClient::registerDevice(MacSession session, std::int64_t serverID) {
  // The device is always labelled "Mac"; serverID is sent as initial_server_id.
  auto body = object({{"label", "Mac"}, {"initial_server_id", serverID}});
  co_return co_await post<MacDevice>("/devices", std::move(session), std::move(body));
}

Task<PortalClient::Receipt> PortalClient::switchServer(MacSession session, std::int64_t deviceID,
                                                       std::int64_t serverID) {
  // Ids are printed in decimal; for example, device 7 gives "/devices/7/switch-server".
  std::string path = "/devices/" + std::to_string(deviceID) + "/switch-server";
  auto body = object({{"server_id", serverID}});
  co_return co_await post<Receipt>(std::move(path), std::move(session), std::move(body));
}

Task<PortalClient::Configuration> PortalClient::configuration(MacSession session,
                                                              std::int64_t deviceID,
                                                              std::int64_t serverID) {
  // Device 7 and server 3 give "/devices/7/config/3"; no body is sent.
  std::string path = "/devices/" + std::to_string(deviceID) + "/config/" + std::to_string(serverID);
  co_return co_await get<Configuration>(std::move(path), std::move(session));
}

Task<std::vector<MacTicket>> PortalClient::supportMessages(MacSession session) {
  co_return co_await get<std::vector<MacTicket>>("/support/messages", std::move(session));
}

Task<PortalClient::SupportCapabilities> PortalClient::supportCapabilities(MacSession session) {
  co_return co_await get<SupportCapabilities>("/support/capabilities", std::move(session));
}

Task<PortalClient::Receipt> PortalClient::sendSupport(MacSession session, std::string message,
                                                      std::optional<QByteArray> jpeg) {
  nlohmann::json body = supportBody(std::move(message), jpeg);
  // Set after supportBody, so every new conversation carries the subject that MacTicket::current
  // looks for first.
  body["subject"] = "Mobile chat";
  co_return co_await post<Receipt>("/support/send", std::move(session), std::move(body));
}

Task<PortalClient::Receipt> PortalClient::replySupport(MacSession session, std::int64_t ticketID,
                                                       std::string message,
                                                       std::optional<QByteArray> jpeg) {
  // The ticket id goes in the path; the body has no subject, only the message and the optional
  // image.
  std::string path = "/support/" + std::to_string(ticketID) + "/reply";
  nlohmann::json body = supportBody(std::move(message), jpeg);
  co_return co_await post<Receipt>(std::move(path), std::move(session), std::move(body));
}

Task<PortalClient::SupportPicture> PortalClient::supportPicture(MacSession session,
                                                                std::int64_t messageID,
                                                                std::string imageID) {
  // The picture's id comes from the service: it may name one path segment, no more.
  if (imageID.find('/') != std::string::npos) throw PortalFailure::invalidRequest();
  // Message 5 and image "abc" give "/support/images/5/abc".
  std::string path = "/support/images/" + std::to_string(messageID) + "/" + imageID;
  co_return co_await get<SupportPicture>(std::move(path), std::move(session));
}

}  // namespace harbrix
