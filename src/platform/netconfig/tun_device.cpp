#include "platform/netconfig/tun_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/netconfig/network_validation.h"

namespace harbrix::platform {

int openTunDevice(const std::string& name, std::string* error) {
  if (!isValidInterfaceName(name)) {
    *error = "invalid interface name \"" + name + "\"";
    return -1;
  }
  if (if_nametoindex(name.c_str()) != 0) {
    *error = "interface " + name + " already exists";
    return -1;
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
    return -1;
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    *error = "cannot create TUN device " + name + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace harbrix::platform
