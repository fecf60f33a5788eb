#pragma once
// The error value the platform stand-ins report: a domain, a code and a text,
// the shape the callers inspect (an error of the system-extension domain
// carries its code to the user). Shared by the app side, the provider side and
// netextd, and carried on the wire with these exact domains and codes.

#include <cstdint>
#include <string>
#include <utility>

namespace harbrix::platform {

struct PlatformError {
  std::string domain;
  std::int64_t code = 0;
  std::string message;
  bool operator==(const PlatformError&) const = default;
};

// Errors of VPN profiles and connections.
inline constexpr const char* kNEVPNErrorDomain = "NEVPNErrorDomain";
enum class NEVPNError : std::int64_t {
  configurationInvalid = 1,   // unknown profile, malformed profile, extension not activated
  configurationDisabled = 2,  // start of a profile that is not enabled
  connectionFailed = 3,       // another tunnel runs, the provider could not be started
  configurationStale = 4,
  configurationReadWriteFailed = 5,  // the service is unreachable or could not store
  configurationUnknown = 6,
};

// Errors of system-extension requests.
inline constexpr const char* kOSSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";
enum class OSSystemExtensionError : std::int64_t {
  unknown = 1,
  missingEntitlement = 2,
  unsupportedParentBundleLocation = 3,
  extensionNotFound = 4,
  extensionMissingIdentifier = 5,
  duplicateExtensionIdentifer = 6,
  unknownExtensionCategory = 7,
  codeSignatureInvalid = 8,  // here: the executable is not owned by root or is writable by others
  validationFailed = 9,
  forbiddenBySystemPolicy = 10,
  requestCanceled = 11,
  requestSuperseded = 12,
  authorizationRequired = 13,
};

// Errors of the service protocol itself (a request the service cannot read).
inline constexpr const char* kNetextProtocolErrorDomain = "HarbrixNetextProtocol";
enum class NetextProtocolError : std::int64_t {
  malformedMessage = 1,
  unknownRequest = 2,
  notPermitted = 3,
  serviceUnavailable = 4,
  replyTooLarge = 5,  // the answer does not fit a frame
};

// The domain each code belongs to.
template <typename Code>
struct ErrorDomain;
template <>
struct ErrorDomain<NEVPNError> {
  static constexpr const char* name = kNEVPNErrorDomain;
};
template <>
struct ErrorDomain<OSSystemExtensionError> {
  static constexpr const char* name = kOSSystemExtensionErrorDomain;
};
template <>
struct ErrorDomain<NetextProtocolError> {
  static constexpr const char* name = kNetextProtocolErrorDomain;
};

template <typename Code>
PlatformError makeError(Code code, std::string message) {
  return {ErrorDomain<Code>::name, static_cast<std::int64_t>(code), std::move(message)};
}

}  // namespace harbrix::platform
