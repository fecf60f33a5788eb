#pragma once
// Opening a TUN device through /dev/net/tun.

#include <string>

#include "platform/netconfig/netconfig_error.h"
#include "shared/unique_fd.h"

namespace harbrix::platform::netconfig {

// Creates the layer-3 TUN device `name` (IFF_TUN | IFF_NO_PI, not persistent,
// so it disappears when the last fd to it closes) in the calling thread's
// network namespace. Returns the fd (close-on-exec), or none with *error.
// Refuses a name that already names an interface (-EEXIST), so an existing
// device is never attached to or taken over.
//
// Every packet read or written carries a virtio-net header in front
// (IFF_VNET_HDR, of the kernel's default 10 bytes) where the kernel allows
// it, else the device is plain. The header can only be chosen here, when the
// device is created; with it, whoever holds the fd can switch on TCP
// segmentation offload (TUNSETOFFLOAD needs no privilege), which the
// unprivileged extension's engine does. TUNGETIFF tells which kind it got.
UniqueFd openTunDevice(const std::string& name, NetconfigError* error);

}  // namespace harbrix::platform::netconfig
