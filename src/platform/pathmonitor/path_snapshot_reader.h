#pragma once
// Reads the current links, addresses and default routes from the kernel with
// three rtnetlink dumps (libmnl), and classifies each link from sysfs.

#include <chrono>
#include <cstddef>
#include <cstdint>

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

// One received buffer of the answer to dump request `sequence` of `request`
// (RTM_GETLINK, RTM_GETADDR or RTM_GETROUTE) sent from `portId`: its entries
// go into `snapshot`. `interrupted` is set when the kernel marked any of its
// messages, the closing one included, as interrupted; `error` is set when
// the kernel reported one, also one that ended the dump part way.
enum class DumpBuffer { more, complete, stale, failed };
DumpBuffer takeDumpBuffer(const void* data, std::size_t length, std::uint16_t request, unsigned sequence,
                          unsigned portId, PathSnapshot& snapshot, bool& interrupted, int& error);

}  // namespace harbrix::platform
