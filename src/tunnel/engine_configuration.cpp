#include "tunnel/engine_configuration.h"

#include <string>
#include <string_view>

namespace harbrix {

namespace {

void line(SecretText& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.append("=");
  out.append(value);
  out.append("\n");
}

void optionalLine(SecretText& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) line(out, key, *value);
}

void optionalLine(SecretText& out, std::string_view key, const std::optional<std::uint16_t>& value) {
  if (value) line(out, key, std::to_string(*value));
}

void keyLine(SecretText& out, std::string_view key, const TunnelKey& value) {
  std::string hex = value.hexKey();
  line(out, key, hex);
  wipeText(hex);
}

}  // namespace

SecretText engineConfiguration(const TunnelDefinition& definition, const engine::Endpoint& endpoint,
                               std::uint32_t firewallMark) {
  const InterfaceDefinition& i = definition.interface();
  SecretText out;
  keyLine(out, "private_key", i.privateKey);
  optionalLine(out, "listen_port", i.listenPort);
  line(out, "fwmark", std::to_string(firewallMark));
  line(out, "replace_peers", "true");
  optionalLine(out, "jc", i.jc);
  optionalLine(out, "jmin", i.jmin);
  optionalLine(out, "jmax", i.jmax);
  optionalLine(out, "s1", i.s1);
  optionalLine(out, "s2", i.s2);
  optionalLine(out, "s3", i.s3);
  optionalLine(out, "s4", i.s4);
  optionalLine(out, "h1", i.h1);
  optionalLine(out, "h2", i.h2);
  optionalLine(out, "h3", i.h3);
  optionalLine(out, "h4", i.h4);
  optionalLine(out, "i1", i.i1);
  optionalLine(out, "i2", i.i2);
  optionalLine(out, "i3", i.i3);
  optionalLine(out, "i4", i.i4);
  optionalLine(out, "i5", i.i5);
  if (i.headerProtectionKey) keyLine(out, "header_protection_key", *i.headerProtectionKey);
  optionalLine(out, "content_padding_addition", i.contentPaddingAddition);
  optionalLine(out, "rekey_after_time", i.rekeyAfterTime);
  optionalLine(out, "rekey_timeout", i.rekeyTimeout);
  optionalLine(out, "reject_after_time", i.rejectAfterTime);
  optionalLine(out, "keepalive_timeout", i.keepaliveTimeout);
  optionalLine(out, "max_handshake_attempts", i.maxHandshakeAttempts);
  if (i.randomTrailers) line(out, "random_trailers", std::to_string(engineFlag(*i.randomTrailers)));
  if (i.disableCookies) line(out, "disable_cookies", std::to_string(engineFlag(*i.disableCookies)));

  if (definition.peers().empty()) return out;
  const PeerDefinition& peer = definition.peers().front();
  keyLine(out, "public_key", peer.publicKey);
  if (peer.preSharedKey) keyLine(out, "preshared_key", *peer.preSharedKey);
  line(out, "endpoint", endpoint.toString());
  optionalLine(out, "persistent_keepalive_interval", peer.persistentKeepalive);
  line(out, "replace_allowed_ips", "true");
  for (const IpPrefix& allowed : peer.allowedIPs) line(out, "allowed_ip", allowed.text());
  return out;
}

}  // namespace harbrix
