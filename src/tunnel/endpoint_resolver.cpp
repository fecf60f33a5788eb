/*
 * Turns a peer endpoint into the engine's numeric form. A host that is already an address is
 * copied over directly. A name goes through getaddrinfo, and the first answer that
 * engine::Endpoint::fromSockaddr accepts is given the configured port.
 */
#include "tunnel/endpoint_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace harbrix {

std::optional<engine::Endpoint> numericEndpoint(const PeerEndpoint& endpoint) {
  const auto address = endpoint.hostAddress();
  if (!address) return std::nullopt;
  engine::Endpoint out;
  out.v6 = !address->isV4();
  for (std::size_t i = 0; i < out.addressLength(); ++i) out.address[i] = address->bytes()[i];
  out.port = endpoint.port;
  return out;
}

ResolvedEndpoint resolveEndpoint(const PeerEndpoint& endpoint) {
  if (auto numeric = numericEndpoint(endpoint)) return {numeric, 0};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* results = nullptr;
  const int status = ::getaddrinfo(endpoint.host.c_str(), nullptr, &hints, &results);
  // A resolver failure returns its EAI_* code. getaddrinfo allocated no list in that case, so
  // there is nothing to free.
  if (status != 0) return {std::nullopt, status};
  // Stays EAI_NONAME when answers come back but none converts, so a missing endpoint still carries
  // a nonzero error.
  ResolvedEndpoint resolved{std::nullopt, EAI_NONAME};
  for (const addrinfo* r = results; r; r = r->ai_next) {
    if (auto found = engine::Endpoint::fromSockaddr(r->ai_addr)) {
      found->port = endpoint.port;
      resolved = {found, 0};
      break;
    }
  }
  ::freeaddrinfo(results);
  return resolved;
}

}  // namespace harbrix
