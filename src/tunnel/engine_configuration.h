#pragma once
// The engine's configuration ("set") text for a tunnel definition: the
// interface keys and the one peer, as key=value lines.

#include "engine/endpoint.h"
#include "shared/secret.h"
#include "tunnel/tunnel_definition.h"

namespace harbrix {

// One line per key of configuration_keys.h that has an engine key and is set,
// in the table's order, keys in hex and flags as 0 or 1: first the
// interface's, with replace_peers=true after the listen port; then the first peer's, with
// `endpoint` (the peer's endpoint after name resolution) for its endpoint, and last
// replace_allowed_ips=true and one allowed_ip line per allowed IP. Texts the engine judges pass
// unchanged. The result holds key material.
Secret engineConfiguration(const TunnelDefinition& definition, const engine::Endpoint& endpoint);

}  // namespace harbrix
