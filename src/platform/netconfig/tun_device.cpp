/*
 * Creates a new TUN device by name, first asking for a virtio-net header and falling back to a
 * plain device, and returns the fd that owns it.
 */
#include "platform/netconfig/tun_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "platform/netconfig/network_validation.h"

namespace harbrix::platform::netconfig {

UniqueFd openTunDevice(const std::string& name, NetconfigError* error) {
  if (!isValidInterfaceName(name)) {
    *error = {-EINVAL, "invalid interface name \"" + name + "\""};
    return {};
  }
  // TUNSETIFF on a name that is already taken would attach to that TUN device, so existing names
  // are refused up front.
  if (if_nametoindex(name.c_str()) != 0) {
    *error = {-EEXIST, "interface " + name + " already exists"};
    return {};
  }
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) {
    *error = errnoError(-errno, "cannot open /dev/net/tun");
    return {};
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(request.ifr_name, name.data(), name.size());
  int rc = ::ioctl(fd.get(), TUNSETIFF, &request);
  // Only EINVAL triggers the retry without the header; any other error fails at once.
  if (rc < 0 && errno == EINVAL) {
    // A kernel that does not know the header: the plain device, which the
    // engine runs without offloads.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    rc = ::ioctl(fd.get(), TUNSETIFF, &request);
  }
  if (rc < 0) {
    *error = errnoError(-errno, "cannot create TUN device " + name);
    return {};
  }
  return fd;
}

}  // namespace harbrix::platform::netconfig
