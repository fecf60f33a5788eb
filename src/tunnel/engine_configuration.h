#pragma once
// The engine's configuration ("set") text for a tunnel definition: the
// interface keys, the firewall mark and the one peer, as key=value lines.

#include <cstdint>

#include "engine/endpoint.h"
#include "tunnel/secret_text.h"
#include "tunnel/tunnel_definition.h"

namespace harbrix {

// Lines, in this order, each only when its field is set:
//   private_key (hex), listen_port, fwmark, replace_peers=true,
//   jc, jmin, jmax, s1..s4, h1..h4, i1..i5, header_protection_key (hex),
//   content_padding_addition, rekey_after_time, rekey_timeout,
//   reject_after_time, keepalive_timeout, max_handshake_attempts,
//   random_trailers and disable_cookies (0 or 1);
// then for the first peer: public_key (hex), preshared_key (hex),
//   endpoint (`endpoint`, the peer's endpoint after name resolution),
//   persistent_keepalive_interval, replace_allowed_ips=true and one
//   allowed_ip per allowed IP.
// Texts the engine judges (h1..h4, i1..i5, the tuning values, the keepalive)
// pass unchanged. The result holds key material and wipes itself.
SecretText engineConfiguration(const TunnelDefinition& definition, const engine::Endpoint& endpoint,
                               std::uint32_t firewallMark);

}  // namespace harbrix
