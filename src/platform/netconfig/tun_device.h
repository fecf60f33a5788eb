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
UniqueFd openTunDevice(const std::string& name, NetconfigError* error);

}  // namespace harbrix::platform::netconfig
