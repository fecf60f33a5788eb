/*
 * Builds descriptors for the tests to pass to netextd: sendWithRights attaches one descriptor to a
 * sendmsg, lingeringSocket makes a TCP socket whose close blocks, and socketHolding with
 * nestedLingeringSocket leave such a descriptor in flight in a Unix socket's own queue.
 */
#include "passed_descriptors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "shared/descriptor_passing.h"

namespace harbrix::testing {

ssize_t sendWithRights(int s, std::string_view bytes, int fd, int flags) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  OneDescriptor control;
  attachDescriptor(msg, control, fd);
  return ::sendmsg(s, &msg, MSG_NOSIGNAL | flags);
}

int lingeringSocket(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  const std::string chunk(65536, 'x');
  // Non-blocking, so sending stops once the buffers are full instead of blocking, leaving data
  // unsent.
  while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
  }
  // Lingering on for 3600 seconds, then blocking again: close waits for that unsent data for up to
  // an hour.
  const linger hour{1, 3600};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hour, sizeof hour);
  ::fcntl(fd, F_SETFL, 0);
  return fd;
}

int socketHolding(int fd) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  // After pair[0] closes, the copy lives only in pair[1]'s receive queue.
  const bool sent = sendWithRights(pair[0], "x", fd) == 1;
  ::close(pair[0]);
  if (!sent) ::close(pair[1]);
  return sent ? pair[1] : -1;
}

int nestedLingeringSocket(std::uint16_t port, int* tcp) {
  *tcp = lingeringSocket(port);
  return *tcp < 0 ? -1 : socketHolding(*tcp);
}

}  // namespace harbrix::testing
