#pragma once
// UDP sockets netextd makes for a provider. The provider runs without
// network capabilities, so the system holds its socket buffers to
// net.core.rmem_max and wmem_max (212,992 bytes on a stock system, which
// doubles to 416 KiB): too little to ride out a moment's delay of the
// engine's receiver at gigabit rates. netextd may force larger ones.

#include <sys/types.h>

#include <string>

#include "shared/unique_fd.h"

namespace harbrix::platform {

// A UDP socket (IPv6 or IPv4), close-on-exec and not bound, with buffers of
// wire::kProviderSocketBufferBytes each way, owned by `owner` as if that
// account had made it (what routing by uid and `ss -e` see). The provider
// binds it itself, to the port it is allowed. None with *error saying why
// when the socket cannot be made so.
UniqueFd makeProviderUdpSocket(bool ipv6, uid_t owner, std::string* error);

}  // namespace harbrix::platform
