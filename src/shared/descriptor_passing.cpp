#include "shared/descriptor_passing.h"

#include <cstring>

namespace harbrix {

void attachDescriptors(msghdr& msg, char* room, std::size_t size, const int* fds,
                       std::size_t count) {
  std::memset(room, 0, size);
  // As long as the descriptors need, no longer: the kernel would read what
  // follows as another control message.
  msg.msg_control = room;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * count);
  std::memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
}

}  // namespace harbrix
