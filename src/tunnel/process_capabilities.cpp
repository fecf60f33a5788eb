#include "tunnel/process_capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace harbrix {

void clearAmbientCapabilities() {
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
}

void keepLowPortBindingOnlyFor(std::optional<std::uint16_t> listenPort) {
  // The kernel's default bound for unprivileged ports; where a system lowers
  // it, keeping the capability for a port between is merely unneeded.
  constexpr std::uint16_t kFirstUnprivilegedPort = 1024;
  if (listenPort && *listenPort != 0 && *listenPort < kFirstUnprivilegedPort) return;
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_NET_BIND_SERVICE, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  // CAP_NET_BIND_SERVICE is 10: in the first word.
  const std::uint32_t bit = 1u << CAP_NET_BIND_SERVICE;
  data[0].effective &= ~bit;
  data[0].permitted &= ~bit;
  data[0].inheritable &= ~bit;
  ::syscall(SYS_capset, &header, data);
}

}  // namespace harbrix
