#pragma once
// The peer endpoint as the engine takes it: a numeric address and a port.

#include <optional>
#include <string>

#include "engine/endpoint.h"
#include "tunnel/peer_endpoint.h"

namespace harbrix {

// The endpoint when its host is an address already; nothing for a name.
std::optional<engine::Endpoint> numericEndpoint(const PeerEndpoint& endpoint);

struct ResolvedEndpoint {
  std::optional<engine::Endpoint> endpoint;
  int error = 0;  // the resolver's EAI_* value when there is no endpoint
};

// Resolves a host name with the system's resolver (getaddrinfo, addresses of
// the families this host has configured) and takes its first answer. Blocks
// for as long as the resolver takes: call it off every event loop and bound
// the wait yourself.
ResolvedEndpoint resolveEndpoint(const PeerEndpoint& endpoint);

}  // namespace harbrix
