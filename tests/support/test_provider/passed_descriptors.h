#pragma once
// Descriptors passed over Unix sockets, and the kind whose last close waits as
// long as someone else decides: what the attacks on netextd send it.

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace harbrix::testing {

// Sends `bytes` on `s` with `fd` attached (and `flags`, MSG_OOB among them);
// what sendmsg returned.
ssize_t sendWithRights(int s, std::string_view bytes, int fd, int flags = 0);

// A TCP socket whose close() waits for an hour: connected to 127.0.0.1:`port`,
// where a listener never accepts nor reads, its buffers full of unsent data,
// lingering. -1 when it cannot be made.
int lingeringSocket(std::uint16_t port);

// A Unix socket whose own queue holds a copy of `fd`: once nobody else holds
// the file, the last close of the socket is the file's last close. -1 when it
// cannot be made.
int socketHolding(int fd);

// A Unix socket whose own queue holds such a TCP socket (in *tcp, still open
// here too): once nobody else holds the TCP socket, the last close of the Unix
// socket closes it, and that waits for an hour.
int nestedLingeringSocket(std::uint16_t port, int* tcp);

}  // namespace harbrix::testing
