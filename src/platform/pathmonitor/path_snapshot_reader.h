#pragma once
// Reads the current links, addresses and default routes from the kernel with
// three rtnetlink dumps (libmnl), and classifies each link from sysfs.

#include <chrono>

#include "platform/netlink/netlink_socket.h"
#include "platform/pathmonitor/path_snapshot.h"

struct nlmsghdr;

namespace harbrix::platform {

// The three dumps together give up after this, so a silent kernel cannot
// hold the monitor's worker.
inline constexpr std::chrono::milliseconds kSnapshotTimeout{2000};

// `netlink` receives nothing else (no multicast groups). A dump the kernel
// marks as interrupted (the state changed under it) is read again. Returns
// 0, or -errno (-ETIMEDOUT, -EAGAIN after repeated interruptions, or what
// the socket or the kernel reported).
int readPathSnapshot(NetlinkSocket& netlink, PathSnapshot& snapshot);

// One entry of a link, address or route dump (RTM_NEWLINK, RTM_NEWADDR or
// RTM_NEWROUTE) into `snapshot`; entries that do not fit are skipped.
void takeSnapshotEntry(const nlmsghdr& message, PathSnapshot& snapshot);

}  // namespace harbrix::platform
