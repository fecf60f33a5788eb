#pragma once
// What the extension keeps of the capabilities netextd starts it with:
// binding a low listen port, only when its configuration names one.

#include <cstdint>
#include <optional>

namespace harbrix {

// Nothing the process runs inherits a capability from it.
void clearAmbientCapabilities();

// Gives up binding ports below 1024 (CAP_NET_BIND_SERVICE) for good unless
// `listenPort` is one of them. Done as soon as the configuration is read,
// before any packet or name lookup reaches the process. Capabilities belong
// to each thread: it is given up in every thread of the process, also those
// that exist already (the adapter's, which a stop before the first start
// makes, or an earlier start's), and so in every thread made later. Where
// that cannot be done, the process ends.
void keepLowPortBindingOnlyFor(std::optional<std::uint16_t> listenPort);

}  // namespace harbrix
