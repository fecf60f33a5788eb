#pragma once
// The "set" text of the userspace configuration protocol, parsed into a
// change description without touching any device: a pure function, so that
// the whole text is checked before anything is applied (and fuzzed alone).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/allowed_ips.h"
#include "engine/crypto.h"
#include "engine/endpoint.h"
#include "engine/obfuscation.h"

namespace harbrix::engine {

struct PeerChange {
  Bytes32 publicKey{};
  bool remove = false;
  bool updateOnly = false;
  std::optional<SecretKey> presharedKey;
  std::optional<Endpoint> endpoint;
  std::optional<std::uint16_t> persistentKeepalive;
  bool replaceAllowedIps = false;
  std::vector<IpPrefix> allowedIps;
};

struct ConfigChange {
  std::optional<SecretKey> privateKey;  // all zero = remove the key
  std::optional<std::uint16_t> listenPort;
  std::optional<std::uint32_t> fwmark;
  bool replacePeers = false;

  std::optional<std::uint32_t> jc, jmin, jmax;
  std::array<std::optional<std::uint32_t>, 4> s;
  std::array<std::optional<HeaderRange>, 4> h;
  // An empty value (engaged, nothing inside) removes the special packet.
  std::array<std::optional<std::optional<SpecialPacket>>, 5> i;

  std::optional<std::chrono::seconds> rekeyAfterTime, rekeyTimeout, rejectAfterTime,
      keepaliveTimeout;
  std::optional<int> maxHandshakeAttempts;
  std::optional<bool> disableCookies;

  std::vector<PeerChange> peers;

  // The obfuscation after this change is applied on top of `current`.
  Obfuscation obfuscationOver(const Obfuscation& current) const;
};

struct ConfigError {
  int code = 0;         // negative errno
  std::string message;  // one line, never holds a key
};

// Parses "key=value" lines; stops at an empty line. Returns the error
// (code -EINVAL, -EPROTO or -EOPNOTSUPP) or nothing and fills `out`.
std::optional<ConfigError> parseConfigText(std::string_view text, ConfigChange& out);

}  // namespace harbrix::engine
