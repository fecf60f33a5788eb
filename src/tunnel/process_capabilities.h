#pragma once
// What the extension keeps of the capabilities netextd starts it with:
// marking its sockets (for as long as it runs: every rebind makes new ones)
// and binding a low listen port, only when its configuration names one.

#include <cstdint>
#include <optional>

namespace harbrix {

// Nothing the process runs inherits a capability from it.
void clearAmbientCapabilities();

// Gives up binding ports below 1024 (CAP_NET_BIND_SERVICE) for good unless
// `listenPort` is one of them. Done as soon as the configuration is read,
// before any packet or name lookup reaches the process. Capabilities belong
// to each thread: this is called while the process has its main thread only
// (the adapter's and the engine's come with the start), so that every
// thread made later inherits the smaller set.
void keepLowPortBindingOnlyFor(std::optional<std::uint16_t> listenPort);

}  // namespace harbrix
