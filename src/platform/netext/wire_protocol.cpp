/*
 * Encodes and decodes every netextd message and its fields as nlohmann JSON. Decoders read
 * leniently where a field is optional and throw DecodingError through `invalid` where a value
 * breaks a limit or a rule, such as an address family, a prefix length, host name syntax or an MTU
 * floor. Error members never throw: they decode to a malformedMessage error instead. Binary data
 * travels as original-variant base64 produced by libsodium, and decoded bytes are taken into a
 * Secret. Start options stay JSON text from end to end and are written into frames as a raw
 * member.
 */
#include "platform/netext/wire_protocol.h"

#include <arpa/inet.h>
#include <sodium.h>

#include "platform/netext/message_codec.h"

namespace harbrix::platform::wire {

using nlohmann::json;

namespace {

// 4 for an IPv4 text, 6 for IPv6, 0 otherwise.
int addressFamily(const std::string& text) {
  // Sixteen bytes hold either an IPv4 or an IPv6 address.
  unsigned char buffer[16];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return 4;
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) return 6;
  return 0;
}

bool validHostName(const std::string& name) {
  // 253 bytes in all and 63 per label. An empty label, as in ".a" or "a..b", is refused. A single
  // trailing dot, as in "example.com.", passes because no label follows it.
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// The message names the key and what it should have held, for example "mtu": expected 576 to
// 65535.
[[noreturn]] void invalid(std::string_view key, std::string_view expectation) {
  throw DecodingError("\"" + std::string(key) + "\": expected " + std::string(expectation));
}

// An optional text within `maxBytes`; absent or null reads as empty.
std::string text(const json& object, std::string_view key, std::size_t maxBytes = kMaxTextBytes) {
  // A value longer than `maxBytes` is an error, not a truncation.
  auto value = decoding::optional<std::string>(object, key);
  if (value && value->size() > maxBytes) invalid(key, "a text within its limit");
  return value.value_or("");
}

// A field of a request that was read leniently before it was typed: absent,
// of another type or too long all read as empty, and the handler refuses the
// empty text with the error it always gave.
std::string lenientText(const json& object, std::string_view key, std::size_t maxBytes) {
  // Any decoding failure in the field becomes the empty text.
  try {
    return text(object, key, maxBytes);
  } catch (const DecodingError&) {
    return {};
  }
}

// An absent or null flag reads as `absent`, which is false unless the caller says otherwise.
bool flag(const json& object, std::string_view key, bool absent = false) {
  return decoding::optional<bool>(object, key).value_or(absent);
}

json prefixesToJson(const std::vector<IpPrefix>& prefixes) {
  json out = json::array();
  for (const auto& p : prefixes)
    out.push_back({{"address", p.address}, {"prefixLength", p.prefixLength}});
  return out;
}

// family: 4, 6, or 0 for either.
std::vector<IpPrefix> prefixesFromJson(const json& object, std::string_view key, int family,
                                       std::size_t max) {
  std::vector<IpPrefix> out;
  const auto list = object.find(key);
  // An absent or null list reads as empty.
  if (list == object.end() || list->is_null()) return out;
  if (!list->is_array() || list->size() > max) invalid(key, "a list within its limit");
  for (const auto& item : *list) {
    if (!item.is_object()) invalid(key, "entries with an address");
    const auto address = text(item, "address", 64);
    const int f = addressFamily(address);
    if (f == 0 || (family != 0 && f != family)) invalid(key, "addresses of the right family");
    const auto length = decoding::optional<int>(item, "prefixLength");
    if (!length || *length < 0 || *length > (f == 4 ? 32 : 128))
      invalid(key, "a prefix length in range");
    out.push_back({address, *length});
  }
  return out;
}

std::vector<std::string> textsFromJson(const json& object, std::string_view key, bool addresses) {
  auto list = decoding::optional<std::vector<std::string>>(object, key)
                  .value_or(std::vector<std::string>{});
  if (list.size() > kMaxDnsEntries) invalid(key, "a list within its limit");
  for (const auto& entry : list) {
    // dnsServers entries must be IPv4 or IPv6 addresses, and dnsSearchDomains entries must pass
    // validHostName.
    if (addresses ? addressFamily(entry) == 0 : !validHostName(entry))
      invalid(key, "valid entries");
  }
  return list;
}

json encodeData(const Secret& data) {
  return encodeBase64(data.view());
}

Secret decodeData(const json& message, std::string_view key) {
  // The base64 text may be as long as a whole frame. Text that is not base64 makes the whole
  // message fail.
  auto bytes = decodeBase64(text(message, key, kMaxFrameBytes));
  if (!bytes) invalid(key, "base64 text");
  return Secret::adopt(std::move(*bytes));
}

constexpr std::size_t kMaxConfigurationEntries = 64;
constexpr std::size_t kMaxConfigurationValueBytes = 4096;

json checkedConfiguration(const json& value) {
  // At most 64 entries are allowed.
  if (!value.is_object() || value.size() > kMaxConfigurationEntries) {
    invalid("providerConfiguration", "an object within its limit");
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto& v = it.value();
    // Nested objects, arrays and null are refused, as are texts over 4096 bytes and keys over
    // kMaxTextBytes.
    const bool scalar =
        v.is_boolean() || v.is_number() ||
        (v.is_string() && v.get_ref<const std::string&>().size() <= kMaxConfigurationValueBytes);
    if (!scalar || it.key().size() > kMaxTextBytes) {
      invalid("providerConfiguration", "short texts, numbers and Booleans");
    }
  }
  return value;
}

}  // namespace

Envelope Envelope::decode(const json& message) {
  Envelope out;
  out.type = field<std::string>(message, "type");
  // A type longer than 64 bytes reads as absent, so it matches no request type.
  if (out.type && out.type->size() > 64) out.type.reset();
  out.id = field<std::uint64_t>(message, "id");
  out.reply = field<std::uint64_t>(message, "reply");
  out.event = field<std::string>(message, "event");
  // decodeError never throws, so a malformed error member still yields an envelope.
  if (auto e = message.find("error"); e != message.end()) out.error = decodeError(*e);
  return out;
}

json encodeError(const PlatformError& error) {
  return {{"domain", error.domain}, {"code", error.code}, {"message", error.message}};
}

PlatformError decodeError(const json& value) {
  try {
    // Domain and code are required. A missing or too-long message reads as empty rather than
    // failing the error.
    auto domain = decoding::required<std::string>(value, "domain");
    if (domain.size() > kMaxTextBytes) invalid("domain", "a text within its limit");
    return PlatformError{std::move(domain), decoding::required<std::int64_t>(value, "code"),
                         lenientText(value, "message", kMaxTextBytes)};
  } catch (const DecodingError&) {
    return makeError(NetextProtocolError::malformedMessage, "unreadable error");
  }
}

json request(std::string_view type, std::uint64_t id, json fields) {
  // These builders write their keys into `fields` and overwrite any member of the same name
  // already there.
  fields["type"] = type;
  fields["id"] = id;
  return fields;
}

json notification(std::string_view type, json fields) {
  fields["type"] = type;
  return fields;
}

json event(std::string_view name, json fields) {
  fields["event"] = name;
  return fields;
}

json okReply(std::uint64_t id, json fields) {
  fields["reply"] = id;
  return fields;
}

json errorReply(std::uint64_t id, const PlatformError& error) {
  return {{"reply", id}, {"error", encodeError(error)}};
}

json encodeSettings(const TunnelNetworkSettings& settings) {
  // An absent MTU is written as an explicit null.
  json out = {{"ipv4Addresses", prefixesToJson(settings.ipv4Addresses)},
              {"ipv6Addresses", prefixesToJson(settings.ipv6Addresses)},
              {"includedRoutes", prefixesToJson(settings.includedRoutes)},
              {"dnsServers", settings.dnsServers},
              {"dnsSearchDomains", settings.dnsSearchDomains},
              {"mtu", nullptr}};
  if (settings.mtu) out["mtu"] = *settings.mtu;
  return out;
}

TunnelNetworkSettings decodeSettings(const json& value) {
  if (!value.is_object()) throw DecodingError("settings: expected an object");
  TunnelNetworkSettings s;
  s.ipv4Addresses = prefixesFromJson(value, "ipv4Addresses", 4, kMaxAddresses);
  s.ipv6Addresses = prefixesFromJson(value, "ipv6Addresses", 6, kMaxAddresses);
  s.includedRoutes = prefixesFromJson(value, "includedRoutes", 0, kMaxRoutes);
  s.dnsServers = textsFromJson(value, "dnsServers", true);
  s.dnsSearchDomains = textsFromJson(value, "dnsSearchDomains", false);
  if (auto mtu = decoding::optional<std::uint16_t>(value, "mtu")) {
    // An MTU below 576 is refused.
    if (*mtu < 576) invalid("mtu", "576 to 65535");
    s.mtu = *mtu;
  }
  return s;
}

std::string encodeBase64(std::string_view bytes) {
  // libsodium must be initialised before use. If that fails, the result is empty text, the same as
  // for empty input.
  if (sodium_init() < 0) return {};
  // The length reported includes the terminating NUL. For 3 bytes it is 5: four characters plus
  // the NUL.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  // This is an upper bound on the decoded size. For example, 8 characters give room for 9 bytes,
  // while at most 6 are needed.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Passing nullptr as the ignore set means no character is skipped. `end` must reach the end of
  // the text, so trailing characters fail the decode.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    // The partly decoded bytes are wiped before the failure is returned.
    Secret::wipe(out);
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::optional<std::string> getString(const json& object, std::string_view key,
                                     std::size_t maxBytes) {
  auto value = field<std::string>(object, key);
  // An over-long or out-of-range value reads as absent rather than raising an error.
  if (value && value->size() > maxBytes) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> getUnsigned(const json& object, std::string_view key) {
  return field<std::uint64_t>(object, key);
}

std::optional<std::int64_t> getInteger(const json& object, std::string_view key, std::int64_t min,
                                       std::int64_t max) {
  auto value = field<std::int64_t>(object, key);
  if (value && (*value < min || *value > max)) return std::nullopt;
  return value;
}

json ProviderProtocol::encode() const {
  return {
      {"providerBundleIdentifier", providerBundleIdentifier},
      {"serverAddress", serverAddress},
      {"disconnectOnSleep", disconnectOnSleep},
      {"providerConfiguration", providerConfiguration ? *providerConfiguration : json(nullptr)}};
}

ProviderProtocol ProviderProtocol::decode(const json& value) {
  if (!value.is_object()) throw DecodingError("expected an object");
  ProviderProtocol p;
  p.providerBundleIdentifier = text(value, "providerBundleIdentifier");
  p.serverAddress = text(value, "serverAddress");
  p.disconnectOnSleep = flag(value, "disconnectOnSleep");
  // A present, non-null configuration must pass checkedConfiguration or decoding fails.
  if (auto c = value.find("providerConfiguration"); c != value.end() && !c->is_null()) {
    p.providerConfiguration = checkedConfiguration(*c);
  }
  return p;
}

json ProfileRecord::encode() const {
  json out = {{"localizedDescription", localizedDescription},
              {"enabled", enabled},
              {"onDemandEnabled", onDemandEnabled},
              {"protocol", protocol ? protocol->encode() : json(nullptr)}};
  if (identifier) out["identifier"] = *identifier;
  if (status) out["status"] = static_cast<int>(*status);
  return out;
}

ProfileRecord ProfileRecord::decode(const json& value) {
  if (!value.is_object()) throw DecodingError("profile: expected an object");
  ProfileRecord r;
  // An over-long identifier is dropped without error, and the record then reads as unsaved.
  if (auto id = decoding::optional<std::string>(value, "identifier");
      id && id->size() <= kMaxTextBytes) {
    r.identifier = std::move(*id);
  }
  r.localizedDescription = text(value, "localizedDescription");
  r.enabled = flag(value, "enabled");
  r.onDemandEnabled = flag(value, "onDemandEnabled");
  r.protocol = decoding::optional<ProviderProtocol>(value, "protocol");
  if (auto status = decoding::optional<int>(value, "status")) {
    // Only 0 (invalid) through 5 (disconnecting) are accepted.
    if (*status < 0 || *status > static_cast<int>(NEVPNStatus::disconnecting))
      invalid("status", "a status");
    r.status = static_cast<NEVPNStatus>(*status);
  }
  return r;
}

json HelloRequest::encode() const {
  return {{"appIdentifier", appIdentifier}};
}

HelloRequest HelloRequest::decode(const json& message) {
  // Unlike most requests, the app identifier is required, and over-long text is an error.
  auto app = decoding::required<std::string>(message, "appIdentifier");
  if (app.size() > kMaxIdentifierBytes) invalid("appIdentifier", "a text within its limit");
  return {std::move(app)};
}

json IdentifierRequest::encode() const {
  return {{"identifier", identifier}};
}

IdentifierRequest IdentifierRequest::decode(const json& message) {
  return {lenientText(message, "identifier", kMaxIdentifierBytes)};
}

json SaveRequest::encode() const {
  return {{"profile", profile.encode()}};
}

SaveRequest SaveRequest::decode(const json& message) {
  return {decoding::required<ProfileRecord>(message, "profile")};
}

json StartRequest::encode() const {
  return {{"identifier", identifier}};
}

StartRequest StartRequest::decode(const json& message) {
  // Non-object options are dropped, leaving the request without options.
  StartRequest r{lenientText(message, "identifier", kMaxIdentifierBytes), std::nullopt};
  // Carried as received, never looked into: only the provider reads them.
  if (auto it = message.find("options"); it != message.end() && it->is_object())
    r.options = encodeJson(*it);
  return r;
}

json SendMessageRequest::encode() const {
  return {{"identifier", identifier}, {"data", encodeData(data)}, {"wantsReply", wantsReply}};
}

SendMessageRequest SendMessageRequest::decode(const json& message) {
  // A missing wantsReply means a reply is wanted. Bad data makes the whole request fail.
  return {lenientText(message, "identifier", kMaxIdentifierBytes), decodeData(message, "data"),
          field<bool>(message, "wantsReply").value_or(true)};
}

json ActivateRequest::encode() const {
  return {{"identifier", identifier}, {"bundle", bundle}};
}

ActivateRequest ActivateRequest::decode(const json& message) {
  return {lenientText(message, "identifier", kMaxIdentifierBytes),
          lenientText(message, "bundle", 4096)};
}

json ReplaceAnswer::encode() const {
  return {{"request", request}, {"replace", replace}};
}

ReplaceAnswer ReplaceAnswer::decode(const json& message) {
  // Anything but an explicit true answers no to the replacement.
  return {decoding::required<std::uint64_t>(message, "request"),
          field<bool>(message, "replace").value_or(false)};
}

json ProfilesReply::encode() const {
  json list = json::array();
  for (const auto& p : profiles) list.push_back(p.encode());
  return {{"profiles", std::move(list)}};
}

ProfilesReply ProfilesReply::decode(const json& message) {
  // An absent profiles member is an empty list. A malformed entry fails the whole reply.
  return {decoding::optional<std::vector<ProfileRecord>>(message, "profiles")
              .value_or(std::vector<ProfileRecord>{})};
}

json ProfileReply::encode() const {
  return {{"profile", profile.encode()}};
}

ProfileReply ProfileReply::decode(const json& message) {
  return {decoding::required<ProfileRecord>(message, "profile")};
}

json DataReply::encode() const {
  return {{"data", data ? encodeData(*data) : json(nullptr)}};
}

DataReply DataReply::decode(const json& message) {
  DataReply r;
  // The data member is decoded only when it is present as text. Otherwise the reply carries no
  // data.
  if (decoding::optional<std::string>(message, "data")) r.data = decodeData(message, "data");
  return r;
}

json ExtensionReply::encode() const {
  return {{"result", result}};
}

ExtensionReply ExtensionReply::decode(const json& message) {
  // A reply without a result reads as "completed".
  return {field<std::string>(message, "result").value_or("completed")};
}

json StatusEvent::encode() const {
  return {{"identifier", identifier}, {"status", static_cast<int>(status)}};
}

StatusEvent StatusEvent::decode(const json& message) {
  // The status is required and must be in range. The identifier may be absent and then reads as
  // empty.
  const auto status = decoding::required<int>(message, "status");
  if (status < 0 || status > static_cast<int>(NEVPNStatus::disconnecting))
    invalid("status", "a status");
  return {text(message, "identifier"), static_cast<NEVPNStatus>(status)};
}

json ExtensionProperties::encode() const {
  return {{"bundleIdentifier", bundleIdentifier},
          {"bundleVersion", bundleVersion},
          {"bundleShortVersion", bundleShortVersion}};
}

ExtensionProperties ExtensionProperties::decode(const json& value) {
  return {lenientText(value, "bundleIdentifier", kMaxTextBytes),
          lenientText(value, "bundleVersion", kMaxTextBytes),
          lenientText(value, "bundleShortVersion", kMaxTextBytes)};
}

json ReplacementEvent::encode() const {
  return {
      {"request", request}, {"existing", existing.encode()}, {"replacement", replacement.encode()}};
}

ReplacementEvent ReplacementEvent::decode(const json& message) {
  const auto properties = [&](std::string_view key) {
    const auto value = message.find(key);
    // A missing or non-object member is decoded from an empty object, so all three of its texts
    // read as empty.
    return ExtensionProperties::decode(
        value != message.end() && value->is_object() ? *value : json::object());
  };
  return {decoding::required<std::uint64_t>(message, "request"), properties("existing"),
          properties("replacement")};
}

json ApprovalEvent::encode() const {
  return {{"request", request}};
}

ApprovalEvent ApprovalEvent::decode(const json& message) {
  return {decoding::required<std::uint64_t>(message, "request")};
}

RawMember ProviderStartRequest::encode(const std::optional<Secret>& options) {
  // The static Secret outlives the call, so the returned pointer stays valid. Options that are
  // absent are written as JSON null.
  static const Secret none("null");
  return {"options", options ? &*options : &none};
}

ProviderStartRequest ProviderStartRequest::decode(const json& message) {
  ProviderStartRequest r;
  // Options that are not an object, including null, decode to nullopt.
  if (auto it = message.find("options"); it != message.end()) r.options = decodeOptions(*it);
  return r;
}

json ProviderStopRequest::encode() const {
  return {{"reason", static_cast<int>(reason)}};
}

ProviderStopRequest ProviderStopRequest::decode(const json& message) {
  const auto reason = field<int>(message, "reason").value_or(0);
  const bool known = reason >= 0 && reason <= static_cast<int>(NEProviderStopReason::appUpdate);
  // A reason outside 0 to 16 reads as none.
  return {static_cast<NEProviderStopReason>(known ? reason : 0)};
}

json AppMessage::encode() const {
  return {{"data", encodeData(data)}};
}

AppMessage AppMessage::decode(const json& message) {
  AppMessage m;
  try {
    m.data = decodeData(message, "data");
  } catch (const DecodingError&) {
    // An unreadable message reaches the provider as an empty one.
  }
  // A message whose data could not be read is returned with its default data.
  return m;
}

json SettingsRequest::encode() const {
  return {{"settings", settings ? encodeSettings(*settings) : json(nullptr)}};
}

SettingsRequest SettingsRequest::decode(const json& message) {
  SettingsRequest r;
  // Null settings mean none. Settings that are present but invalid make decoding throw.
  if (auto it = message.find("settings"); it != message.end() && !it->is_null())
    r.settings = decodeSettings(*it);
  return r;
}

json UdpSocketRequest::encode() const {
  return {{"ipv6", ipv6}};
}

UdpSocketRequest UdpSocketRequest::decode(const json& message) {
  // The ipv6 flag is required, and its absence fails the request.
  return {decoding::required<bool>(message, "ipv6")};
}

}  // namespace harbrix::platform::wire
