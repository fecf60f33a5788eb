/*
 * Parses the key=value lines of a configuration text into a ConfigChange and reports the first bad
 * line as a ConfigError with a negative errno and a message. Keys before the first public_key set
 * interface fields. Each public_key opens a new PeerChange, and every later line belongs to it. A
 * separate method lays the parsed jc, jmin, jmax, s, h and i values over the current settings.
 */
#include "engine/config_text.h"

#include <cerrno>

#include "shared/decimal.h"
#include "shared/hex.h"

namespace harbrix::engine {
namespace {

// Accepts only these four spellings; anything else, such as "TRUE" or an empty value, is left for
// the caller to reject.
std::optional<bool> boolean(std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

// Bounded so that deadline arithmetic cannot overflow (a bit over 68 years).
constexpr std::uint64_t kMaxTimerSeconds = 0x7fffffff;

ConfigError invalid(std::string message) {
  return {-EINVAL, std::move(message)};
}

// Safe to quote in a message: keys and short non-secret values only.
std::string quote(std::string_view text) {
  // Keeps at most 32 bytes and turns control and non-ASCII bytes into '?', so a long or binary
  // value cannot flood or garble the message.
  std::string out(text.substr(0, 32));
  for (auto& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  return out;
}

}  // namespace

// Copies the current settings and overrides only the fields the text set.
Obfuscation ConfigChange::obfuscationOver(const Obfuscation& current) const {
  Obfuscation o = current;
  if (jc) o.jc = *jc;
  if (jmin) o.jmin = *jmin;
  if (jmax) o.jmax = *jmax;
  for (std::size_t k = 0; k < 4; ++k) {
    if (s[k]) o.s[k] = *s[k];
    if (h[k]) o.h[k] = *h[k];
  }
  for (std::size_t k = 0; k < 5; ++k)
    if (i[k]) o.i[k] = *i[k];
  return o;
}

// Resets `out` first; after an error it still holds whatever the earlier lines set.
std::optional<ConfigError> parseConfigText(std::string_view text, ConfigChange& out) {
  out = ConfigChange{};
  PeerChange* peer = nullptr;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // An empty line ends the text, as a final newline does; anything after a blank line is
    // ignored.
    if (line.empty()) break;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return invalid("line without \"=\"");
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);

    if (key == "public_key") {
      PeerChange change;
      if (!hexDecode(value, change.publicKey)) return invalid("public_key is not 64 hex digits");
      out.peers.push_back(std::move(change));
      // `peer` points into out.peers. It stays valid because the vector grows only at the next
      // public_key, which re-points it to the new back.
      peer = &out.peers.back();
      continue;
    }
    // Once a peer is open, interface keys count as unknown peer keys, so the interface lines must
    // come first.
    if (peer != nullptr) {
      if (key == "remove") {
        // remove, update_only and replace_allowed_ips can only be set: "false" or "0" is rejected,
        // not ignored.
        auto b = boolean(value);
        if (!b || !*b) return invalid("remove takes only true");
        peer->remove = true;
      } else if (key == "update_only") {
        auto b = boolean(value);
        if (!b || !*b) return invalid("update_only takes only true");
        peer->updateOnly = true;
      } else if (key == "preshared_key") {
        SecretKey k;
        if (!hexDecode(value, k.span())) return invalid("preshared_key is not 64 hex digits");
        peer->presharedKey = k;
      } else if (key == "endpoint") {
        auto e = Endpoint::parse(value);
        if (!e) return invalid("endpoint \"" + quote(value) + "\" is not a numeric address:port");
        peer->endpoint = *e;
      } else if (key == "persistent_keepalive_interval") {
        auto n = parseDecimal<std::uint16_t>(value);
        if (!n) return invalid("persistent_keepalive_interval is not a number 0-65535");
        peer->persistentKeepalive = *n;
      } else if (key == "replace_allowed_ips") {
        auto b = boolean(value);
        if (!b || !*b) return invalid("replace_allowed_ips takes only true");
        peer->replaceAllowedIps = true;
      } else if (key == "allowed_ip") {
        auto p = IpPrefix::parse(value);
        if (!p) return invalid("allowed_ip \"" + quote(value) + "\" is no address/cidr");
        // Each allowed_ip line appends, so a peer collects one prefix per line, duplicates
        // included.
        peer->allowedIps.push_back(*p);
      } else if (key == "protocol_version") {
        // Checks the value and sets nothing; any version but 1 fails with EPROTO instead of
        // EINVAL.
        if (value != "1") return ConfigError{-EPROTO, "protocol_version must be 1"};
      } else {
        return invalid("unknown peer key \"" + quote(key) + "\"");
      }
      continue;
    }

    if (key == "private_key") {
      SecretKey k;
      if (!hexDecode(value, k.span())) return invalid("private_key is not 64 hex digits");
      out.privateKey = k;
    } else if (key == "listen_port") {
      auto n = parseDecimal<std::uint16_t>(value);
      if (!n) return invalid("listen_port is not a number 0-65535");
      out.listenPort = *n;
    } else if (key == "fwmark") {
      // An empty fwmark means 0, which clears the mark.
      auto n = value.empty() ? std::optional<std::uint32_t>(0) : parseDecimal<std::uint32_t>(value);
      if (!n) return invalid("fwmark is not a 32-bit number");
      out.fwmark = *n;
    } else if (key == "replace_peers") {
      auto b = boolean(value);
      if (!b || !*b) return invalid("replace_peers takes only true");
      out.replacePeers = true;
    } else if (key == "jc" || key == "jmin" || key == "jmax") {
      auto n = parseDecimal<std::uint16_t>(value);
      if (!n) return invalid(std::string(key) + " is not a number 0-65535");
      (key == "jc" ? out.jc : key == "jmin" ? out.jmin : out.jmax) = *n;
    } else if (key.size() == 2 && key[0] == 's' && key[1] >= '1' && key[1] <= '4') {
      auto n = parseDecimal<std::uint16_t>(value);
      if (!n) return invalid(std::string(key) + " is not a number 0-65535");
      // s1 to s4 land in s[0] to s[3]; for example, "s3=40" sets s[2].
      out.s[key[1] - '1'] = *n;
    } else if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
      auto r = HeaderRange::parse(value);
      if (!r)
        return invalid(std::string(key) +
                       " is neither a 32-bit number nor a range A-B with A <= B");
      out.h[key[1] - '1'] = *r;
    } else if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
      if (value.empty()) {
        out.i[key[1] - '1'] = std::optional<SpecialPacket>();
      } else {
        std::string error;
        auto packet = SpecialPacket::parse(value, error);
        if (!packet) return invalid(std::string(key) + ": " + error);
        out.i[key[1] - '1'] = std::move(packet);
      }
    } else if (key == "rekey_after_time" || key == "rekey_timeout" || key == "reject_after_time" ||
               key == "keepalive_timeout") {
      // Timers take 1 to kMaxTimerSeconds seconds, and 0 is rejected; "rekey_timeout=5" stores 5 s
      // in rekeyTimeout.
      auto n = parseDecimal<std::uint64_t>(value, 1, kMaxTimerSeconds);
      if (!n) return invalid(std::string(key) + " is not a positive number of seconds");
      auto& field = key == "rekey_after_time"    ? out.rekeyAfterTime
                    : key == "rekey_timeout"     ? out.rekeyTimeout
                    : key == "reject_after_time" ? out.rejectAfterTime
                                                 : out.keepaliveTimeout;
      field = std::chrono::seconds(*n);
    } else if (key == "max_handshake_attempts") {
      // The upper bound keeps the count well inside the int it is stored in.
      auto n = parseDecimal<std::uint32_t>(value, 1, 1000000);
      if (!n) return invalid("max_handshake_attempts is not a positive number");
      out.maxHandshakeAttempts = static_cast<int>(*n);
    } else if (key == "disable_cookies") {
      auto b = boolean(value);
      if (!b) return invalid("disable_cookies takes 0 or 1");
      out.disableCookies = *b;
    } else if (key == "header_protection_key") {
      Bytes32 k{};
      const bool off = value.empty() || (hexDecode(value, k) && isZero(k));
      // The decoded bytes are wiped whether or not decoding succeeded.
      Secret::wipe(k.data(), k.size());
      if (!off)
        return ConfigError{-EOPNOTSUPP, "header_protection_key: the engine does not support it"};
    } else if (key == "content_padding_addition" || key == "random_trailers") {
      auto n = parseDecimal<std::uint32_t>(value);
      // A value that does not parse is an error only when non-empty; a parsed nonzero number fails
      // with EOPNOTSUPP.
      if (!value.empty() && !n) return invalid(std::string(key) + " is not a number");
      if (n && *n != 0)
        return ConfigError{-EOPNOTSUPP, std::string(key) + ": the engine does not support it"};
    } else {
      return invalid("unknown key \"" + quote(key) + "\"");
    }
  }
  // A text with no lines yields an empty change and no error.
  return std::nullopt;
}

}  // namespace harbrix::engine
