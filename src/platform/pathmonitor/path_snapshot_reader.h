#pragma once
// Reads the current links, addresses and default routes from the kernel with
// three rtnetlink dumps (libmnl), and classifies each link from sysfs.

#include <chrono>

#include "platform/pathmonitor/path_snapshot.h"

struct mnl_socket;

namespace harbrix::platform {

// The three dumps together give up after this, so a silent kernel cannot
// hold the monitor's worker.
inline constexpr std::chrono::milliseconds kSnapshotTimeout{2000};

// `socket` is a bound NETLINK_ROUTE socket that receives nothing else (no
// multicast groups); `sequence` numbers the requests and moves on. A dump
// the kernel marks as interrupted (the state changed under it) is read
// again. Returns 0, or an errno (ETIMEDOUT, EAGAIN after repeated
// interruptions, or what the socket or the kernel reported).
int readPathSnapshot(mnl_socket* socket, unsigned& sequence, PathSnapshot& snapshot);

}  // namespace harbrix::platform
