#pragma once
// Descriptors passed with a message on a Unix socket (SCM_RIGHTS): the
// control data they take and how they are attached.

#include <sys/socket.h>

#include <cstddef>

namespace harbrix {

// Room for up to `N` descriptors in a message's control data; it must live
// until the message is sent.
template <std::size_t N>
struct DescriptorRoom {
  alignas(cmsghdr) char data[CMSG_SPACE(sizeof(int) * N)] = {};
};
using OneDescriptor = DescriptorRoom<1>;

// Attaches the `count` descriptors at `fds` to `msg`, with `room` (`size`
// bytes, enough for them) as its control data.
void attachDescriptors(msghdr& msg, char* room, std::size_t size, const int* fds,
                       std::size_t count);

// The same with room for up to `N`.
template <std::size_t N>
void attachDescriptors(msghdr& msg, DescriptorRoom<N>& room, const int* fds, std::size_t count) {
  attachDescriptors(msg, room.data, sizeof room.data, fds, count < N ? count : N);
}

// Attaches `fd` to `msg`, with `room` as its control data.
inline void attachDescriptor(msghdr& msg, OneDescriptor& room, int fd) {
  attachDescriptors(msg, room, &fd, 1);
}

}  // namespace harbrix
