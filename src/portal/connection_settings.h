#pragma once
// The user's five connection choices, kept as JSON in the preferences under
// "connection-settings-v1", and the rewriting of a downloaded configuration
// text for the DNS choices.

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shared/secret.h"

namespace harbrix {

namespace platform {
class Preferences;
}

struct ConnectionSettings {
  // The tunnel protocol. Raw values "auto", "wg", "awg".
  enum class Transport {
    auto_,  // any server
    wg,     // plain WireGuard servers only
    awg,    // AmneziaWG servers only
  };

  // The DNS resolver. Raw values are the case names.
  enum class DNS {
    cloudflare,  // 1.1.1.1
    google,      // 8.8.8.8
    quad9,       // 9.9.9.9
    adguard,     // 94.140.14.14
    server,      // the resolvers the service's configuration names
    system,      // no resolver in the tunnel: the system's own
  };

  static constexpr std::array<Transport, 3> allTransports = {Transport::auto_, Transport::wg,
                                                             Transport::awg};
  static constexpr std::array<DNS, 6> allDNS = {DNS::cloudflare, DNS::google, DNS::quad9,
                                                DNS::adguard,    DNS::server, DNS::system};

  static constexpr std::string_view preferenceKey = "connection-settings-v1";

  Transport transport = Transport::auto_;
  DNS dns = DNS::server;
  bool dnsLeakProtection = true;
  bool autoConnect = false;
  bool reconnectOnNetworkChange = true;

  static std::string_view rawValue(Transport transport);
  static std::string_view rawValue(DNS dns);
  // None for a text that is not exactly one of the raw values.
  static std::optional<Transport> transportFromRaw(std::string_view raw);
  static std::optional<DNS> dnsFromRaw(std::string_view raw);

  // Whether the protocol can use a server of this `server_type`: auto any,
  // wg only "wireguard", awg only "amneziawg" (exact, case-sensitive).
  static bool supports(Transport transport, const std::optional<std::string>& serverType);

  // JSON with the keys "transport", "dns", "dnsLeakProtection",
  // "autoConnect", "reconnectOnNetworkChange"; all five are required when
  // reading. decode throws DecodingError.
  nlohmann::json encode() const;
  static ConnectionSettings decode(const nlohmann::json& json);

  // The stored settings; the defaults when there is no store, nothing stored
  // or a stored value that cannot be read in full. Never fails.
  static ConnectionSettings load(const platform::Preferences* from);
  // Writes the settings as compact JSON; nothing without a store.
  void save(platform::Preferences* to) const;

  // The configuration text rewritten for `dns` and `dnsLeakProtection`, with
  // every peer kept alive by "PersistentKeepalive = 25"; lines joined by LF.
  // Throws MacPolicy::Failure (invalidConfiguration) when the text fails the
  // envelope check.
  Secret configuration(std::string_view text) const;

  bool operator==(const ConnectionSettings&) const = default;
};

}  // namespace harbrix
