#include "platform/netext/wire_protocol.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <limits>

namespace harbrix::platform::wire {

using nlohmann::json;

namespace {

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// 4 for an IPv4 text, 6 for IPv6, 0 otherwise.
int addressFamily(const std::string& text) {
  unsigned char buffer[16];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return 4;
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) return 6;
  return 0;
}

bool validHostName(const std::string& name) {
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

json prefixesToJson(const std::vector<IPPrefix>& prefixes) {
  json out = json::array();
  for (const auto& p : prefixes) out.push_back({{"address", p.address}, {"prefixLength", p.prefixLength}});
  return out;
}

// family: 4, 6, or 0 for either.
bool prefixesFromJson(const json& object, std::string_view key, int family, std::size_t max,
                      std::vector<IPPrefix>* out, std::string* error) {
  const json* list = member(object, key);
  if (!list || list->is_null()) return true;
  if (!list->is_array() || list->size() > max) {
    *error = std::string(key) + " is not a list within its limit";
    return false;
  }
  for (const auto& item : *list) {
    auto address = getString(item, "address", 64);
    if (!address) {
      *error = std::string(key) + ": an entry has no address";
      return false;
    }
    const int f = addressFamily(*address);
    if (f == 0 || (family != 0 && f != family)) {
      *error = std::string(key) + ": not an address of the right family";
      return false;
    }
    auto length = getInteger(item, "prefixLength", 0, f == 4 ? 32 : 128);
    if (!length) {
      *error = std::string(key) + ": prefix length out of range";
      return false;
    }
    out->push_back({*address, static_cast<int>(*length)});
  }
  return true;
}

bool textsFromJson(const json& object, std::string_view key, bool addresses,
                   std::vector<std::string>* out, std::string* error) {
  const json* list = member(object, key);
  if (!list || list->is_null()) return true;
  if (!list->is_array() || list->size() > kMaxDnsEntries) {
    *error = std::string(key) + " is not a list within its limit";
    return false;
  }
  for (const auto& item : *list) {
    if (!item.is_string()) {
      *error = std::string(key) + ": an entry is not a text";
      return false;
    }
    const auto& text = item.get_ref<const std::string&>();
    if (addresses ? addressFamily(text) == 0 : !validHostName(text)) {
      *error = std::string(key) + ": an entry is not valid";
      return false;
    }
    out->push_back(text);
  }
  return true;
}

}  // namespace

json toJson(const PlatformError& error) {
  return {{"domain", error.domain}, {"code", error.code}, {"message", error.message}};
}

std::optional<PlatformError> errorFromJson(const json& value) {
  auto domain = getString(value, "domain");
  auto code = getInteger(value, "code", std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max());
  if (!domain || !code) return std::nullopt;
  return PlatformError{*domain, *code, getString(value, "message").value_or("")};
}

json toJson(const TunnelNetworkSettings& settings) {
  json out = {{"ipv4Addresses", prefixesToJson(settings.ipv4Addresses)},
              {"ipv6Addresses", prefixesToJson(settings.ipv6Addresses)},
              {"includedRoutes", prefixesToJson(settings.includedRoutes)},
              {"dnsServers", settings.dnsServers},
              {"dnsSearchDomains", settings.dnsSearchDomains},
              {"mtu", nullptr}};
  if (settings.mtu) out["mtu"] = *settings.mtu;
  return out;
}

std::optional<TunnelNetworkSettings> settingsFromJson(const json& value, std::string* error) {
  if (!value.is_object()) {
    *error = "settings are not an object";
    return std::nullopt;
  }
  TunnelNetworkSettings s;
  if (!prefixesFromJson(value, "ipv4Addresses", 4, kMaxAddresses, &s.ipv4Addresses, error) ||
      !prefixesFromJson(value, "ipv6Addresses", 6, kMaxAddresses, &s.ipv6Addresses, error) ||
      !prefixesFromJson(value, "includedRoutes", 0, kMaxRoutes, &s.includedRoutes, error) ||
      !textsFromJson(value, "dnsServers", true, &s.dnsServers, error) ||
      !textsFromJson(value, "dnsSearchDomains", false, &s.dnsSearchDomains, error)) {
    return std::nullopt;
  }
  if (const json* mtu = member(value, "mtu"); mtu && !mtu->is_null()) {
    auto m = getInteger(value, "mtu", 576, 65535);
    if (!m) {
      *error = "mtu out of range";
      return std::nullopt;
    }
    s.mtu = static_cast<std::uint16_t>(*m);
  }
  return s;
}

std::string encodeBase64(std::string_view bytes) {
  if (sodium_init() < 0) return {};
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::optional<std::string> getString(const json& object, std::string_view key, std::size_t maxBytes) {
  const json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  if (s.size() > maxBytes) return std::nullopt;
  return s;
}

std::optional<std::uint64_t> getUnsigned(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::int64_t> getInteger(const json& object, std::string_view key, std::int64_t min,
                                       std::int64_t max) {
  const json* v = member(object, key);
  if (!v) return std::nullopt;
  std::int64_t n = 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    n = static_cast<std::int64_t>(u);
  } else if (v->is_number_integer()) {
    n = v->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (n < min || n > max) return std::nullopt;
  return n;
}

std::optional<bool> getBool(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

json errorReply(std::uint64_t id, const PlatformError& error) {
  return {{"reply", id}, {"error", toJson(error)}};
}

json okReply(std::uint64_t id) { return {{"reply", id}}; }

}  // namespace harbrix::platform::wire
