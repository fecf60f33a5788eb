#pragma once
// Messages between the app, netextd and the provider, and their records.
//
// Every frame is a JSON object of one of three shapes:
//   request:  {"type": <text>, "id": <unsigned>, ...}    answered exactly once
//   reply:    {"reply": <id>, "error": {domain, code, message}?, ...}
//   event:    {"event": <text>, ...}                        never answered
// Requests without "id" are notifications and get no reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/netext/network_settings.h"
#include "platform/netext/platform_error.h"

namespace harbrix::platform::wire {

// App -> netextd.
inline constexpr std::string_view kHello = "hello";              // appIdentifier
inline constexpr std::string_view kLoadAll = "loadAll";          // -> profiles[]
inline constexpr std::string_view kLoad = "load";                // identifier -> profile
inline constexpr std::string_view kSave = "save";                // profile -> profile
inline constexpr std::string_view kRemove = "remove";            // identifier
inline constexpr std::string_view kStart = "start";              // identifier, options
inline constexpr std::string_view kStop = "stop";                // identifier
inline constexpr std::string_view kSendMessage = "sendMessage";  // identifier, data, wantsReply -> data|null
inline constexpr std::string_view kActivate = "activate";        // extension, bundle
inline constexpr std::string_view kDeactivate = "deactivate";    // extension
inline constexpr std::string_view kReplaceAnswer = "replaceAnswer";  // request, replace (notification)
// netextd -> app events.
inline constexpr std::string_view kStatusEvent = "status";       // identifier, status
inline constexpr std::string_view kReplacementEvent = "replacement";  // request, existing, replacement
inline constexpr std::string_view kApprovalEvent = "needsUserApproval";  // request
// Raised by the app-side library itself when the connection to netextd drops.
inline constexpr std::string_view kServiceLostEvent = "serviceLost";

// netextd -> provider.
inline constexpr std::string_view kProviderStart = "startTunnel";   // options (object or null)
inline constexpr std::string_view kProviderStop = "stopTunnel";     // reason
inline constexpr std::string_view kProviderMessage = "appMessage";  // data; without "id" when no reply is wanted
// provider -> netextd.
inline constexpr std::string_view kProviderSettings = "setTunnelNetworkSettings";  // settings|null
// The reply to kProviderSettings carries "fd": true when the TUN descriptor
// travels with it (SCM_RIGHTS on the same socket).

inline constexpr std::size_t kMaxTextBytes = 1024;
inline constexpr std::size_t kMaxAddresses = 64;
inline constexpr std::size_t kMaxRoutes = 1024;
inline constexpr std::size_t kMaxDnsEntries = 64;

nlohmann::json toJson(const PlatformError& error);
std::optional<PlatformError> errorFromJson(const nlohmann::json& value);

nlohmann::json toJson(const TunnelNetworkSettings& settings);
// Checks every field: address syntax and family, prefix ranges, counts, MTU
// 576..65535, DNS servers as addresses, search domains as host names.
std::optional<TunnelNetworkSettings> settingsFromJson(const nlohmann::json& value, std::string* error);

std::string encodeBase64(std::string_view bytes);
std::optional<std::string> decodeBase64(std::string_view text);

// Typed reads that never throw: nullopt when absent or of another type or range.
std::optional<std::string> getString(const nlohmann::json& object, std::string_view key,
                                     std::size_t maxBytes = kMaxTextBytes);
std::optional<std::uint64_t> getUnsigned(const nlohmann::json& object, std::string_view key);
std::optional<std::int64_t> getInteger(const nlohmann::json& object, std::string_view key,
                                       std::int64_t min, std::int64_t max);
std::optional<bool> getBool(const nlohmann::json& object, std::string_view key);

nlohmann::json errorReply(std::uint64_t id, const PlatformError& error);
nlohmann::json okReply(std::uint64_t id);

}  // namespace harbrix::platform::wire
