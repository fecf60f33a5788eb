#pragma once
// One descriptor passed with a message on a Unix socket (SCM_RIGHTS): the
// control data it takes and how it is attached.

#include <sys/socket.h>

namespace harbrix {

// Room for one descriptor in a message's control data; it must live until the
// message is sent.
struct OneDescriptor {
  alignas(cmsghdr) char data[CMSG_SPACE(sizeof(int))] = {};
};

// Attaches `fd` to `msg`, with `room` as its control data.
void attachDescriptor(msghdr& msg, OneDescriptor& room, int fd);

}  // namespace harbrix
