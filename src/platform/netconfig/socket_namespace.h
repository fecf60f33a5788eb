#pragma once
// Which network namespace a Unix socket's server lives in.

#include <string>

namespace harbrix::platform::netconfig {

// True when a socket of the calling thread's network namespace listens on
// the Unix socket file at `path`: the server that bound it was in this
// namespace when it made the socket. False for a file no live socket is
// bound to (its server gone), for a server of another namespace, and when
// the kernel cannot be asked.
bool listensInThisNetworkNamespace(const std::string& path);

}  // namespace harbrix::platform::netconfig
