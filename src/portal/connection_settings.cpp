/*
 * Maps the connection settings to and from JSON with fixed raw texts, and stores them under one
 * preference key. load falls back to the defaults on any missing, unparsable or incomplete value.
 * save writes compact JSON.
 */
#include "portal/connection_settings.h"

#include <QByteArray>
#include <QString>

#include "platform/prefs/preferences.h"
#include "shared/json_decoding.h"

namespace harbrix {

namespace {

// The order must match the enum declaration, because rawValue indexes these arrays by the enum's
// ordinal.
constexpr std::array<std::string_view, 3> kTransportRaw = {"auto", "wg", "awg"};
constexpr std::array<std::string_view, 6> kDNSRaw = {"cloudflare", "google", "quad9",
                                                     "adguard",    "server", "system"};

// The key's value; a DecodingError naming the key (never the value) when it
// is missing or not of the JSON type asked for.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) {
    throw DecodingError(std::string(key) + ": missing");
  }
  return *found;
}

bool booleanMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json& value = member(object, key);
  if (!value.is_boolean()) {
    throw DecodingError(std::string(key) + ": expected a Boolean");
  }
  return value.get<bool>();
}

std::string_view stringMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json& value = member(object, key);
  if (!value.is_string()) {
    throw DecodingError(std::string(key) + ": expected a string");
  }
  // The view points into `object`'s string and is valid only while that JSON lives.
  return value.get_ref<const std::string&>();
}

QString preferenceKeyText() {
  return QString::fromUtf8(ConnectionSettings::preferenceKey.data(),
                           static_cast<qsizetype>(ConnectionSettings::preferenceKey.size()));
}

}  // namespace

std::string_view ConnectionSettings::rawValue(Transport transport) {
  // Indexes by ordinal, for example Transport::awg (2) gives "awg".
  return kTransportRaw[static_cast<std::size_t>(transport)];
}

std::string_view ConnectionSettings::rawValue(DNS dns) {
  return kDNSRaw[static_cast<std::size_t>(dns)];
}

std::optional<ConnectionSettings::Transport> ConnectionSettings::transportFromRaw(
    std::string_view raw) {
  // A linear, case-sensitive match, so "WG" gives none.
  for (const Transport transport : allTransports) {
    if (rawValue(transport) == raw) {
      return transport;
    }
  }
  return std::nullopt;
}

std::optional<ConnectionSettings::DNS> ConnectionSettings::dnsFromRaw(std::string_view raw) {
  for (const DNS dns : allDNS) {
    if (rawValue(dns) == raw) {
      return dns;
    }
  }
  return std::nullopt;
}

bool ConnectionSettings::supports(Transport transport,
                                  const std::optional<std::string>& serverType) {
  switch (transport) {
    case Transport::auto_:
      return true;
    case Transport::wg:
      // A missing server type never equals "wireguard", so wg rejects it.
      return serverType == "wireguard";
    case Transport::awg:
      return serverType == "amneziawg";
  }
  // Reached only for a value outside the enum.
  return false;
}

nlohmann::json ConnectionSettings::encode() const {
  return nlohmann::json{
      {"transport", rawValue(transport)},
      {"dns", rawValue(dns)},
      {"dnsLeakProtection", dnsLeakProtection},
      {"autoConnect", autoConnect},
      {"reconnectOnNetworkChange", reconnectOnNetworkChange},
  };
}

ConnectionSettings ConnectionSettings::decode(const nlohmann::json& json) {
  if (!json.is_object()) {
    throw DecodingError("expected an object");
  }
  ConnectionSettings settings;
  // Transport is checked before dns, so the first bad key is the one reported.
  const auto transport = transportFromRaw(stringMember(json, "transport"));
  if (!transport) {
    throw DecodingError("transport: unknown value");
  }
  const auto dns = dnsFromRaw(stringMember(json, "dns"));
  if (!dns) {
    throw DecodingError("dns: unknown value");
  }
  settings.transport = *transport;
  settings.dns = *dns;
  settings.dnsLeakProtection = booleanMember(json, "dnsLeakProtection");
  settings.autoConnect = booleanMember(json, "autoConnect");
  settings.reconnectOnNetworkChange = booleanMember(json, "reconnectOnNetworkChange");
  return settings;
}

ConnectionSettings ConnectionSettings::load(const platform::Preferences* from) {
  if (from == nullptr) {
    return {};
  }
  // No stored data under the key gives the defaults.
  const std::optional<QByteArray> stored = from->data(preferenceKeyText());
  if (!stored) {
    return {};
  }
  // An unreadable value is left as it is; the defaults stand in for it.
  const nlohmann::json json =
      nlohmann::json::parse(stored->constBegin(), stored->constEnd(), nullptr, false);
  if (json.is_discarded()) {
    return {};
  }
  try {
    // Any missing key or unknown raw value falls back to the defaults as a whole, never in part.
    return decode(json);
  } catch (const DecodingError&) {
    return {};
  }
}

void ConnectionSettings::save(platform::Preferences* to) const {
  std::string text;
  try {
    // If encoding throws, save returns and the store keeps its old value.
    text = encode().dump();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  if (to == nullptr) {
    return;
  }
  // The JSON text is stored as its bytes.
  to->setData(preferenceKeyText(), QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

}  // namespace harbrix
