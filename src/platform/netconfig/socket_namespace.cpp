// A Unix socket file can be reached from any network namespace that sees
// the file, so connecting to it says nothing about where its server runs.
// The socket itself belongs to the namespace it was made in, though, and the
// kernel's socket diagnostics (NETLINK_SOCK_DIAG, what `ss -x` reads) list
// only the sockets of the asker's namespace, each with the device and inode
// of the file it is bound to. Asking needs no privilege and no look at
// another process in /proc.

#include "platform/netconfig/socket_namespace.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstring>

#include "platform/netlink/netlink_socket.h"

namespace harbrix::platform::netconfig {

namespace {

// The kernel's own dev_t of a file system (super_block::s_dev), which the
// diagnostics report: 12 bits of major above 20 bits of minor.
constexpr unsigned kKernelMinorBits = 20;

bool sameFile(const unix_diag_vfs& bound, const struct stat& file) {
  return bound.udiag_vfs_ino == static_cast<std::uint32_t>(file.st_ino) &&
         bound.udiag_vfs_dev >> kKernelMinorBits == major(file.st_dev) &&
         (bound.udiag_vfs_dev & ((1u << kKernelMinorBits) - 1)) == minor(file.st_dev);
}

}  // namespace

bool listensInThisNetworkNamespace(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) return false;
  int error = 0;
  // Made here, so it asks about the calling thread's namespace.
  auto diagnostics = NetlinkSocket::open(0, &error, NETLINK_SOCK_DIAG);
  if (!diagnostics) return false;

  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = 1u << TCP_LISTEN;
  message.request.udiag_show = UDIAG_SHOW_VFS;
  bool found = false;
  bool interrupted = false;
  const int result = diagnostics->dump(
      &message.header,
      [&](const nlmsghdr& answer) {
        if (answer.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            answer.nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
          return;
        }
        const auto* socket = static_cast<const unix_diag_msg*>(NLMSG_DATA(&answer));
        int left = static_cast<int>(answer.nlmsg_len - NLMSG_LENGTH(sizeof *socket));
        for (const auto* attribute = reinterpret_cast<const rtattr*>(socket + 1);
             RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
          if (attribute->rta_type != UNIX_DIAG_VFS ||
              RTA_PAYLOAD(attribute) < sizeof(unix_diag_vfs)) {
            continue;
          }
          unix_diag_vfs bound{};
          std::memcpy(&bound, RTA_DATA(attribute), sizeof bound);
          if (sameFile(bound, file)) found = true;
        }
      },
      &interrupted);
  // A dump the kernel marked interrupted still lists every socket that
  // listened throughout it.
  return result == 0 && found;
}

}  // namespace harbrix::platform::netconfig
