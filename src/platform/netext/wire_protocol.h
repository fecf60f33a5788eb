#pragma once
// Messages between the app, netextd and the provider, and their records.
//
// Every frame is a JSON object of one of three shapes:
//   request:  {"type": <text>, "id": <unsigned>, ...}    answered exactly once
//   reply:    {"reply": <id>, "error": {domain, code, message}?, ...}
//   event:    {"event": <text>, ...}                        never answered
// Requests without "id" are notifications and get no reply.
//
// Each message is a struct with one `encode` (its fields; the sender adds the
// type, the id or the reply) and one `decode` that reads its fields with
// `decoding::required` and `decoding::optional` and throws `DecodingError` for
// a message of the wrong shape.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netext/message_codec.h"
#include "platform/netext/ne_vpn_status.h"
#include "platform/netext/network_settings.h"
#include "platform/netext/platform_error.h"
#include "platform/netext/tunnel_options.h"
#include "shared/json_decoding.h"
#include "shared/secret.h"

namespace harbrix::platform::wire {

// App -> netextd.
inline constexpr std::string_view kHello = "hello";      // HelloRequest
inline constexpr std::string_view kLoadAll = "loadAll";  // -> ProfilesReply
inline constexpr std::string_view kLoad = "load";        // IdentifierRequest -> ProfileReply
inline constexpr std::string_view kSave = "save";        // SaveRequest -> ProfileReply
inline constexpr std::string_view kRemove = "remove";    // IdentifierRequest
inline constexpr std::string_view kStart = "start";      // StartRequest
inline constexpr std::string_view kStop = "stop";        // IdentifierRequest
inline constexpr std::string_view kSendMessage = "sendMessage";  // SendMessageRequest -> DataReply
inline constexpr std::string_view kActivate = "activate";  // ActivateRequest -> ExtensionReply
inline constexpr std::string_view kDeactivate =
    "deactivate";  // IdentifierRequest -> ExtensionReply
inline constexpr std::string_view kReplaceAnswer = "replaceAnswer";  // ReplaceAnswer (notification)
// netextd -> app events.
inline constexpr std::string_view kStatusEvent = "status";               // StatusEvent
inline constexpr std::string_view kReplacementEvent = "replacement";     // ReplacementEvent
inline constexpr std::string_view kApprovalEvent = "needsUserApproval";  // ApprovalEvent
// Raised by the app-side library itself when the connection to netextd drops.
inline constexpr std::string_view kServiceLostEvent = "serviceLost";

// netextd -> provider.
inline constexpr std::string_view kProviderStart = "startTunnel";  // ProviderStartRequest
inline constexpr std::string_view kProviderStop = "stopTunnel";    // ProviderStopRequest
inline constexpr std::string_view kProviderMessage =
    "appMessage";  // AppMessage; without "id" when no reply is wanted
// provider -> netextd.
inline constexpr std::string_view kProviderSettings =
    "setTunnelNetworkSettings";  // SettingsRequest
// The reply to kProviderSettings carries "fd": true when the TUN descriptor
// travels with it (SCM_RIGHTS on the same socket).
inline constexpr std::string_view kProviderUdpSocket = "udpSocket";  // UdpSocketRequest
// Its reply carries the socket the same way: unbound, owned by the provider's
// account, with buffers of kProviderSocketBufferBytes each way.

// What netextd forces on the buffers of a provider's UDP socket: the size
// the engine asks for, beyond the system's ceiling for the unprivileged.
inline constexpr int kProviderSocketBufferBytes = 7 << 20;

inline constexpr std::size_t kMaxTextBytes = 1024;
inline constexpr std::size_t kMaxAddresses = 64;
inline constexpr std::size_t kMaxRoutes = 1024;
inline constexpr std::size_t kMaxDnsEntries = 64;
inline constexpr std::size_t kMaxIdentifierBytes = 255;

// A field read where a wrong type means "absent": the key as T, or none when
// it is missing, null or of another type or range.
template <typename T>
std::optional<T> field(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  try {
    return decoding::optional<T>(object, key);
  } catch (const DecodingError&) {
    return std::nullopt;
  }
}

// The routing fields of any frame; each is absent when missing or of another type.
struct Envelope {
  std::optional<std::string> type;
  std::optional<std::uint64_t> id;
  std::optional<std::uint64_t> reply;
  std::optional<std::string> event;
  std::optional<PlatformError> error;  // of a reply; an unreadable one is malformedMessage
  static Envelope decode(const nlohmann::json& message);
};

nlohmann::json encodeError(const PlatformError& error);
// Never throws: an error that cannot be read is a malformedMessage.
PlatformError decodeError(const nlohmann::json& value);

// A message's fields with its routing fields added.
nlohmann::json request(std::string_view type, std::uint64_t id,
                       nlohmann::json fields = nlohmann::json::object());
nlohmann::json notification(std::string_view type, nlohmann::json fields);
nlohmann::json event(std::string_view name, nlohmann::json fields);
nlohmann::json okReply(std::uint64_t id, nlohmann::json fields = nlohmann::json::object());
nlohmann::json errorReply(std::uint64_t id, const PlatformError& error);

nlohmann::json encodeSettings(const TunnelNetworkSettings& settings);
// Checks every field: address syntax and family, prefix ranges, counts, MTU
// 576..65535, DNS servers as addresses, search domains as host names.
TunnelNetworkSettings decodeSettings(const nlohmann::json& value);

std::string encodeBase64(std::string_view bytes);
std::optional<std::string> decodeBase64(std::string_view text);

// The network journal's reads (platform/netconfig), kept until it reads its
// records with `decoding` itself: `field` with a length limit or a range.
std::optional<std::string> getString(const nlohmann::json& object, std::string_view key,
                                     std::size_t maxBytes = kMaxTextBytes);
std::optional<std::uint64_t> getUnsigned(const nlohmann::json& object, std::string_view key);
std::optional<std::int64_t> getInteger(const nlohmann::json& object, std::string_view key,
                                       std::int64_t min, std::int64_t max);

// The tunnel-provider protocol of a profile. `providerConfiguration` is an
// object of at most 64 short texts, numbers and Booleans.
struct ProviderProtocol {
  std::string providerBundleIdentifier;
  std::string serverAddress;
  bool disconnectOnSleep = false;
  std::optional<nlohmann::json> providerConfiguration;
  bool operator==(const ProviderProtocol&) const = default;
  nlohmann::json encode() const;
  static ProviderProtocol decode(const nlohmann::json& value);
};

// A profile as the app saves it and reads it back: absent texts read as
// empty and absent flags as false; the identifier is absent until netextd
// gave one, the status only in netextd's answers.
struct ProfileRecord {
  std::optional<std::string> identifier;
  std::string localizedDescription;
  bool enabled = false;
  bool onDemandEnabled = false;
  std::optional<ProviderProtocol> protocol;
  std::optional<NEVPNStatus> status;
  bool operator==(const ProfileRecord&) const = default;
  nlohmann::json encode() const;
  static ProfileRecord decode(const nlohmann::json& value);
};

struct HelloRequest {
  std::string appIdentifier;
  nlohmann::json encode() const;
  static HelloRequest decode(const nlohmann::json& message);
};

// load, remove, stop and deactivate: a request that names a profile or an extension.
struct IdentifierRequest {
  std::string identifier;
  nlohmann::json encode() const;
  static IdentifierRequest decode(const nlohmann::json& message);
};

struct SaveRequest {
  ProfileRecord profile;
  nlohmann::json encode() const;
  static SaveRequest decode(const nlohmann::json& message);
};

// The options travel as the JSON text of an object: the sender adds them as
// a raw member (see RawMember), netextd carries them to the provider unread.
struct StartRequest {
  std::string identifier;
  std::optional<Secret> options;
  nlohmann::json encode() const;  // without the options
  static StartRequest decode(const nlohmann::json& message);
};

struct SendMessageRequest {
  std::string identifier;
  Secret data;
  bool wantsReply = true;
  nlohmann::json encode() const;
  static SendMessageRequest decode(const nlohmann::json& message);
};

struct ActivateRequest {
  std::string identifier;
  std::string bundle;
  nlohmann::json encode() const;
  static ActivateRequest decode(const nlohmann::json& message);
};

struct ReplaceAnswer {
  std::uint64_t request = 0;
  bool replace = false;
  nlohmann::json encode() const;
  static ReplaceAnswer decode(const nlohmann::json& message);
};

struct ProfilesReply {
  std::vector<ProfileRecord> profiles;
  nlohmann::json encode() const;
  static ProfilesReply decode(const nlohmann::json& message);
};

struct ProfileReply {
  ProfileRecord profile;
  nlohmann::json encode() const;
  static ProfileReply decode(const nlohmann::json& message);
};

// The answer to an app message: none when the provider gave none.
struct DataReply {
  std::optional<Secret> data;
  nlohmann::json encode() const;
  static DataReply decode(const nlohmann::json& message);
};

// "completed" or "willCompleteAfterReboot".
struct ExtensionReply {
  std::string result = "completed";
  nlohmann::json encode() const;
  static ExtensionReply decode(const nlohmann::json& message);
};

struct StatusEvent {
  std::string identifier;
  NEVPNStatus status = NEVPNStatus::invalid;
  nlohmann::json encode() const;
  static StatusEvent decode(const nlohmann::json& message);
};

struct ExtensionProperties {
  std::string bundleIdentifier;
  std::string bundleVersion;
  std::string bundleShortVersion;
  nlohmann::json encode() const;
  static ExtensionProperties decode(const nlohmann::json& value);
};

struct ReplacementEvent {
  std::uint64_t request = 0;
  ExtensionProperties existing;
  ExtensionProperties replacement;
  nlohmann::json encode() const;
  static ReplacementEvent decode(const nlohmann::json& message);
};

struct ApprovalEvent {
  std::uint64_t request = 0;
  nlohmann::json encode() const;
  static ApprovalEvent decode(const nlohmann::json& message);
};

// netextd -> provider. netextd sends the app's options as the raw member
// "options": the JSON text it received, unread, or null without one.
struct ProviderStartRequest {
  std::optional<TunnelOptions> options;
  static RawMember encode(const std::optional<Secret>& options);
  static ProviderStartRequest decode(const nlohmann::json& message);
};

struct ProviderStopRequest {
  NEProviderStopReason reason = NEProviderStopReason::none;
  nlohmann::json encode() const;
  static ProviderStopRequest decode(const nlohmann::json& message);
};

struct AppMessage {
  Secret data;
  nlohmann::json encode() const;
  static AppMessage decode(const nlohmann::json& message);
};

// nullopt settings clear them.
struct SettingsRequest {
  std::optional<TunnelNetworkSettings> settings;
  nlohmann::json encode() const;
  static SettingsRequest decode(const nlohmann::json& message);
};

struct UdpSocketRequest {
  bool ipv6 = false;  // else IPv4
  nlohmann::json encode() const;
  static UdpSocketRequest decode(const nlohmann::json& message);
};

}  // namespace harbrix::platform::wire
