#include "platform/service/provider_socket.h"

#include <sys/fsuid.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/netext/wire_protocol.h"

namespace harbrix::platform {
namespace {

// The calling thread's file-system uid (setfsuid fails on -1 and so only
// reports it).
uid_t currentFsuid() {
  return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
}

}  // namespace

UniqueFd makeProviderUdpSocket(bool ipv6, uid_t owner, std::string* error) {
  // A socket's owner is the file-system uid of the thread that makes it.
  // That uid is this thread's alone, and is put back at once (to netextd's
  // own uid, which a process may always take back).
  const auto previous = static_cast<uid_t>(::setfsuid(owner));
  UniqueFd socket;
  int socketErrno = 0;
  if (currentFsuid() == owner) {
    socket.reset(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socketErrno = errno;
  }
  ::setfsuid(previous);
  if (!socket) {
    *error = socketErrno != 0
                 ? std::string("cannot make a UDP socket: ") + std::strerror(socketErrno)
                 : "cannot make a socket as the provider's account";
    return {};
  }
  const int size = wire::kProviderSocketBufferBytes;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    *error = std::string("cannot size the socket's buffers: ") + std::strerror(errno);
    return {};
  }
  return socket;
}

}  // namespace harbrix::platform
