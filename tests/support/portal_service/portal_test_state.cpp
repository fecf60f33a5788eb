/*
 * Keeps the in-memory accounts, devices, server list, configurations, help-desk conversations and
 * pictures that the test service answers from, and maps each method and path to a handler.
 * handle() parses the body and lets the three sign-in endpoints through without a bearer token.
 * For every other endpoint it finds the account by device ID, device key and bearer token, then
 * dispatches on the split path in authorised(). Identifiers come from counters, and tokens, keys
 * and picture ids come from OpenSSL random bytes. The class holds no lock, so the service calls it
 * under its own mutex.
 */
#include "portal_test_state.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <stdexcept>

namespace harbrix {
namespace {

using Reply = PortalTestState::Reply;

// Every reply is JSON; error() wraps its text as {"detail": …}.
Reply json(int status, const nlohmann::json& value) {
  return {status, value.dump()};
}
Reply error(int status, const char* detail) {
  return json(status, {{"detail", detail}});
}

// Throws when RAND_bytes fails, so callers never get unfilled bytes.
std::string randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("test service: no random bytes");
  }
  return bytes;
}

// Returns two lower-case hex digits per random byte, high nibble first, so 24 bytes give a
// 48-character token.
std::string hex(std::size_t bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const char c : randomBytes(bytes)) {
    const auto b = static_cast<unsigned char>(c);
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// EVP_EncodeBlock writes 4 characters for every 3 input bytes, padded, plus a closing NUL, hence
// the extra byte; the string is then cut to the returned length. For example, 5 bytes give 8
// characters.
std::string base64(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Only whole 4-character groups are accepted. EVP_DecodeBlock counts padding as zero bytes and
// reports 3 per group, so the padding is taken off: one group ending in a single "=" gives 3 − 1 =
// 2 bytes.
std::optional<std::string> unbase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("=="))
    size -= 2;
  else if (text.ends_with("="))
    size -= 1;
  bytes.resize(size);
  return bytes;
}

// Width and height from a JPEG's start-of-frame segment, or zeros.
std::pair<int, int> jpegSize(const std::string& data) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  // Starts after the two-byte start-of-image marker and walks segment by segment. Each segment
  // begins with 0xFF, a marker and a big-endian length that counts itself but not the marker; any
  // segment not starting with 0xFF stops the walk with zeros.
  std::size_t i = 2;
  while (i + 9 < data.size()) {
    if (at(i) != 0xFF) return {0, 0};
    const unsigned marker = at(i + 1);
    const std::size_t length = (at(i + 2) << 8) | at(i + 3);
    // Frame markers run from C0 to CF, leaving out C4, C8 and CC. The frame stores precision, then
    // height, then width, so width comes from bytes 7–8 and height from bytes 5–6. The loop bound
    // keeps byte 8 in range.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return {(at(i + 7) << 8) | at(i + 8), (at(i + 5) << 8) | at(i + 6)};
    }
    i += 2 + length;
  }
  return {0, 0};
}

// Current UTC time as ISO 8601 to the second, used for created_at.
std::string now() {
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Splits after the leading slash at each '/': "/devices/7/config/2" gives devices, 7, config, 2. A
// trailing slash adds an empty last part, and "/" gives one empty part.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Accepts only a whole string of decimal digits with an optional leading minus; "7x", "" and
// values outside int64 give none.
std::optional<std::int64_t> number(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Missing keys, non-object bodies and non-integer values give none, so 2.0 is refused.
std::optional<std::int64_t> integerKey(const nlohmann::json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_number_integer())
    return std::nullopt;
  return body[key].get<std::int64_t>();
}

std::optional<std::string> textKey(const nlohmann::json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

// The user object sent in sign-in replies; a missing public name is sent as JSON null.
nlohmann::json user(const PortalTestService::Account& account) {
  return {{"id", account.id},
          {"username", account.username},
          {"auto_public_name",
           account.publicName ? nlohmann::json(*account.publicName) : nlohmann::json(nullptr)}};
}

// Builds 32 characters from a 32-letter alphabet without I, O, 0 and 1. Each byte modulo 32 picks
// a letter evenly, because 256 is a multiple of 32.
std::string recoveryCode() {
  static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code;
  for (const char c : randomBytes(32)) code += alphabet[static_cast<unsigned char>(c) % 32];
  return code;
}

}  // namespace

// Starts with three servers, the last without country code or category, and with pictures allowed
// in help-desk messages.
PortalTestState::PortalTestState() {
  servers_ = nlohmann::json::parse(R"([
    {"id": 1, "name": "Frankfurt 1", "display_name": "Germany", "location": "Frankfurt",
     "country_code": "DE", "server_type": "amneziawg", "server_category": "vpn",
     "slot_eligible": true, "status": "online"},
    {"id": 2, "name": "Amsterdam 1", "location": "Amsterdam", "country_code": "NL",
     "server_type": "wireguard", "server_category": "vpn", "slot_eligible": true,
     "status": "online"},
    {"id": 3, "name": "Helsinki 1", "location": "Helsinki", "server_type": "amneziawg",
     "status": "online"}
  ])");
  capabilities_ = {{"images", true}, {"max_image_bytes", 716800}};
}

// The username is "user" plus the id from the counter, and the device ID is stored as given. When
// two accounts share a device ID, byCredentials finds the earlier one.
PortalTestService::Account PortalTestState::createAccount(const std::string& deviceID) {
  PortalTestService::Account account;
  account.id = nextAccount_++;
  account.username = "user" + std::to_string(account.id);
  account.deviceID = deviceID;
  account.accessToken = hex(24);
  account.deviceKey = hex(24);
  account.recoveryCode = recoveryCode();
  accounts_.push_back({account, nlohmann::json::array()});
  return account;
}

// Copies only the account part of each entry and leaves out its tickets.
std::vector<PortalTestService::Account> PortalTestState::accounts() const {
  std::vector<PortalTestService::Account> result;
  for (const auto& state : accounts_) result.push_back(state.account);
  return result;
}

std::vector<PortalTestService::Device> PortalTestState::devices() const {
  return devices_;
}

// An unknown account gives an empty array rather than an error.
nlohmann::json PortalTestState::tickets(std::int64_t accountID) const {
  for (const auto& state : accounts_) {
    if (state.account.id == accountID) return state.tickets;
  }
  return nlohmann::json::array();
}

// Checks each account in order. X-Device-Id and X-App-Device-Key must match, and when `bearer` is
// set, Authorization must be exactly "Bearer " plus the access token. A missing header compares as
// none and never matches. The pointer points into accounts_ and is valid until that vector
// changes.
PortalTestState::AccountState* PortalTestState::byCredentials(
    const PortalTestService::Request& request, bool bearer) {
  const auto device = request.header("X-Device-Id");
  const auto key = request.header("X-App-Device-Key");
  const auto authorization = request.header("Authorization");
  for (auto& state : accounts_) {
    const auto& account = state.account;
    if (device != account.deviceID || key != account.deviceKey) continue;
    if (bearer && authorization != "Bearer " + account.accessToken) continue;
    return &state;
  }
  return nullptr;
}

bool PortalTestState::serverExists(std::int64_t id) const {
  return std::any_of(servers_.begin(), servers_.end(), [id](const nlohmann::json& server) {
    // Entries that are not objects or lack an id are skipped, since a test may set any JSON array.
    return server.is_object() && server.contains("id") && server["id"] == id;
  });
}

std::string PortalTestState::configuration(std::int64_t deviceID, std::int64_t serverID) {
  if (const auto found = configurations_.find(serverID); found != configurations_.end()) {
    return found->second;
  }
  return "[Interface]\nPrivateKey = " + base64(randomBytes(32)) + "\nAddress = 10.66.0." +
         std::to_string(deviceID % 250 + 2) +
         "/32\nDNS = 10.66.0.1\nJc = 4\nJmin = 40\nJmax = 70\nS1 = 0\nS2 = 0\n"
         "H1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n\n[Peer]\nPublicKey = " +
         base64(randomBytes(32)) + "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 127.0.0.1:" +
         std::to_string(51820 + serverID % 100) + "\n";
}

// The image object must have data_base64 as its only key, and it must decode to at least one byte.
// The picture is stored under a random 32-digit hex id tied to its message. The returned metadata
// gives the decoded size and the frame size, which is zeros when no frame is found.
std::optional<nlohmann::json> PortalTestState::attach(std::int64_t messageID,
                                                      const nlohmann::json& image) {
  const auto text = textKey(image, "data_base64");
  if (!text || image.size() != 1) return std::nullopt;
  const auto bytes = unbase64(*text);
  if (!bytes || bytes->empty()) return std::nullopt;
  const auto [width, height] = jpegSize(*bytes);
  const std::string id = hex(16);
  images_[id] = {messageID, "image/jpeg", *text};
  return nlohmann::json{{"id", id},
                        {"media_type", "image/jpeg"},
                        {"bytes", bytes->size()},
                        {"width", width},
                        {"height", height}};
}

// Adds an admin reply to the matching ticket and counts it as unread. The JPEG is re-encoded and
// goes through attach(), which leaves it out if it is empty. Throws std::invalid_argument when the
// account or the ticket is not found.
void PortalTestState::addSupportReply(std::int64_t accountID, std::int64_t ticketID,
                                      const std::string& message, std::optional<std::string> jpeg) {
  for (auto& state : accounts_) {
    if (state.account.id != accountID) continue;
    for (auto& ticket : state.tickets) {
      if (ticket["id"] != ticketID) continue;
      const std::int64_t id = nextMessage_++;
      nlohmann::json reply = {{"id", id},
                              {"message", message},
                              {"direction", "admin"},
                              {"created_at", now()},
                              {"attachments", nlohmann::json::array()}};
      if (jpeg) {
        if (auto attachment = attach(id, {{"data_base64", base64(*jpeg)}})) {
          reply["attachments"].push_back(*attachment);
        }
      }
      ticket["replies"].push_back(reply);
      ++state.account.unread;
      return;
    }
  }
  throw std::invalid_argument("test service: no such conversation");
}

// An empty body leaves `body` null, while a body with content must be a JSON object. Bootstrap,
// resume and recover come before the credential check because they hand out tokens; every other
// path needs device, key and bearer.
PortalTestState::Reply PortalTestState::handle(const std::string& method, const std::string& path,
                                               const PortalTestService::Request& request) {
  nlohmann::json body;
  if (!request.body.empty()) {
    body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return error(400, "body is not a JSON object");
  }
  if (method == "POST" && path == "/auth/auto/bootstrap") return bootstrap(request, body);
  if (method == "POST" && path == "/auth/auto/resume") return resume(request);
  if (method == "POST" && path == "/auth/auto/recover") return recover(body);
  AccountState* account = byCredentials(request, true);
  if (account == nullptr) return error(401, "not authorised");
  return authorised(method, split(path), *account, body);
}

// The body's device_id must equal the X-Device-Id header; a missing header or key gives 422.
PortalTestState::Reply PortalTestState::bootstrap(const PortalTestService::Request& request,
                                                  const nlohmann::json& body) {
  const auto device = textKey(body, "device_id");
  if (!device || request.header("X-Device-Id") != *device) {
    return error(422, "device_id must match X-Device-Id");
  }
  const auto account = createAccount(*device);
  return json(200, {{"access_token", account.accessToken},
                    {"user", user(account)},
                    {"device_key", account.deviceKey},
                    {"recovery_code", account.recoveryCode}});
}

// Needs the device ID and key but no bearer token. It replaces the access token, so the previous
// token stops working.
PortalTestState::Reply PortalTestState::resume(const PortalTestService::Request& request) {
  AccountState* state = byCredentials(request, false);
  if (state == nullptr) return error(401, "unknown device");
  state->account.accessToken = hex(24);
  return json(200, {{"access_token", state->account.accessToken}, {"user", user(state->account)}});
}

// Finds the account by recovery code alone, moves it to the given device and issues a new access
// token and device key. The recovery code itself is kept.
PortalTestState::Reply PortalTestState::recover(const nlohmann::json& body) {
  const auto device = textKey(body, "device_id");
  const auto code = textKey(body, "recovery_code");
  if (!device || !code) return error(422, "device_id and recovery_code required");
  for (auto& state : accounts_) {
    auto& account = state.account;
    if (account.recoveryCode != *code) continue;
    account.deviceID = *device;
    account.accessToken = hex(24);
    account.deviceKey = hex(24);
    return json(200, {{"access_token", account.accessToken},
                      {"user", user(account)},
                      {"device_key", account.deviceKey},
                      {"recovery_code", account.recoveryCode}});
  }
  return error(404, "unknown recovery code");
}

PortalTestState::Reply PortalTestState::authorised(const std::string& method,
                                                   const std::vector<std::string>& parts,
                                                   AccountState& state,
                                                   const nlohmann::json& body) {
  auto& account = state.account;
  // Matches the method and the exact number of parts; "*" accepts any part, so {"devices", "*",
  // "switch-server"} matches /devices/7/switch-server.
  const auto is = [&](const char* m, std::initializer_list<const char*> fixed) {
    if (method != m || parts.size() != fixed.size()) return false;
    std::size_t i = 0;
    for (const char* part : fixed) {
      if (*part != '*' && parts[i] != part) return false;
      ++i;
    }
    return true;
  };

  if (is("POST", {"auth", "auto", "name"})) {
    const auto name = textKey(body, "name");
    // Accepts names of 1 to 64 bytes, counted in bytes rather than characters.
    if (!name || name->empty() || name->size() > 64) return error(422, "invalid name");
    account.publicName = *name;
    return json(200, {{"name", *name}, {"account_reference", "HRX-" + std::to_string(account.id)}});
  }
  if (is("POST", {"auth", "delete-account"})) {
    // A missing confirmation compares unequal, so it is refused too.
    if (textKey(body, "confirmation") != "DELETE") return error(422, "confirmation required");
    const std::int64_t id = account.id;
    // Removes the devices first, then the account. `state` and `account` refer into accounts_ and
    // are not used after the erase.
    std::erase_if(devices_, [id](const auto& device) { return device.accountID == id; });
    std::erase_if(accounts_, [id](const auto& other) { return other.account.id == id; });
    return json(200, {{"deleted", true}});
  }
  if (is("GET", {"servers"})) return json(200, servers_);
  if (is("GET", {"support", "unread-count"})) return json(200, {{"unread", account.unread}});
  if (is("GET", {"support", "capabilities"})) return json(200, capabilities_);
  // Reading the messages resets the unread count.
  if (is("GET", {"support", "messages"})) {
    account.unread = 0;
    return json(200, state.tickets);
  }
  if (is("POST", {"devices"})) {
    const auto label = textKey(body, "label");
    const auto server = integerKey(body, "initial_server_id");
    if (!label || !server || !serverExists(*server)) return error(422, "invalid device");
    PortalTestService::Device device{nextDevice_++, account.id, *label, *server};
    devices_.push_back(device);
    return json(
        200,
        {{"id", device.id}, {"label", device.label}, {"active_server_id", *device.activeServerID}});
  }
  if (is("POST", {"devices", "*", "switch-server"}) || is("GET", {"devices", "*", "config", "*"})) {
    // Both routes carry the device id in parts[1]. A device that belongs to another account is
    // reported as missing, just like an unknown id.
    const auto id = number(parts[1]);
    auto device = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) {
      return id && d.id == *id && d.accountID == account.id;
    });
    if (device == devices_.end()) return error(404, "no such device");
    if (method == "POST") {
      const auto server = integerKey(body, "server_id");
      if (!server || !serverExists(*server)) return error(422, "invalid server");
      device->activeServerID = *server;
      return json(200, {{"status", "switched"}});
    }
    // parts[3] is the server id; the config does not depend on the device's active server.
    const auto server = number(parts[3]);
    if (!server || !serverExists(*server)) return error(404, "no such server");
    return json(200, {{"config_text", configuration(device->id, *server)}});
  }
  if (is("POST", {"support", "send"})) return send(state, body, std::nullopt);
  // A non-numeric ticket id gives 404 before the body is looked at.
  if (is("POST", {"support", "*", "reply"})) {
    const auto ticket = number(parts[1]);
    if (!ticket) return error(404, "no such conversation");
    return send(state, body, *ticket);
  }
  // The path is support/images/<message id>/<picture id>, and the picture must belong to that
  // message, so a valid picture id under another message gives 404.
  if (is("GET", {"support", "images", "*", "*"})) {
    const auto message = number(parts[2]);
    const auto found = images_.find(parts[3]);
    if (!message || found == images_.end() || found->second.messageID != *message) {
      return error(404, "no such picture");
    }
    return json(200,
                {{"media_type", found->second.mediaType}, {"data_base64", found->second.base64}});
  }
  return error(404, "not found");
}

// The message id is taken before the image and subject are checked, so a failed send still uses up
// an id. A new conversation uses the message id as its ticket id, so tickets and messages share
// one counter.
PortalTestState::Reply PortalTestState::send(AccountState& state, const nlohmann::json& body,
                                             std::optional<std::int64_t> ticketID) {
  const auto message = textKey(body, "message");
  if (!message || message->empty()) return error(422, "message required");
  const std::int64_t id = nextMessage_++;
  nlohmann::json attachments = nlohmann::json::array();
  if (body.contains("image")) {
    auto attachment = attach(id, body["image"]);
    if (!attachment) return error(422, "invalid image");
    attachments.push_back(*attachment);
  }
  if (!ticketID) {
    const auto subject = textKey(body, "subject");
    if (!subject) return error(422, "subject required");
    state.tickets.push_back({{"id", id},
                             {"subject", *subject},
                             {"message", *message},
                             {"status", "open"},
                             {"direction", "user"},
                             {"created_at", now()},
                             {"replies", nlohmann::json::array()},
                             {"attachments", attachments}});
    return json(200, {{"status", "sent"}});
  }
  // Only the sender's own tickets are searched, so replying to another account's conversation
  // gives 404.
  for (auto& ticket : state.tickets) {
    if (ticket["id"] != *ticketID) continue;
    ticket["replies"].push_back({{"id", id},
                                 {"message", *message},
                                 {"direction", "user"},
                                 {"created_at", now()},
                                 {"attachments", attachments}});
    return json(200, {{"status", "sent"}});
  }
  return error(404, "no such conversation");
}

}  // namespace harbrix
