#include "shared/descriptor_passing.h"

#include <cstring>

namespace harbrix {

void attachDescriptor(msghdr& msg, OneDescriptor& room, int fd) {
  msg.msg_control = room.data;
  msg.msg_controllen = sizeof room.data;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
}

}  // namespace harbrix
