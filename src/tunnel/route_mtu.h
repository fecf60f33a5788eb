#pragma once
// The MTU of the path towards the peer, as the routing tables tell it
// (rtnetlink; unprivileged).

#include <cstdint>
#include <optional>

#include "engine/endpoint.h"

namespace harbrix {

// The MTU of the route the engine's datagrams to `endpoint` will take: the
// route looked up as the kernel routes a packet of a socket that `uid` owns
// (the engine's are this process's, so policy rules that send every other
// account's traffic elsewhere, a full tunnel's own or a stale one's, are
// passed by as they are for the engine). The route's own MTU metric when it has one, else
// its output interface's MTU. When that cannot be told (no route, an
// unreachable one, an interface that vanished), the main table's default
// route of the endpoint's family, the same way. Nothing when neither tells,
// or when the kernel does not answer in time.
std::optional<std::uint32_t> routeMtuTowards(const engine::Endpoint& endpoint, std::uint32_t uid);

}  // namespace harbrix
