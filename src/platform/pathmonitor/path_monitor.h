#pragma once
// The network path monitor: watches rtnetlink link, IPv4/IPv6 address and
// route events and reports the path (path_report.h).
//
// Events only say that something changed: after the first event of a burst
// the worker waits `settle`, then reads the whole state from the kernel
// (path_snapshot_reader.h) and reports it if the report differs from the last
// one. A lost event (the socket's buffer overflowed) counts as a change.
//
// Threads: start() and stop() from any one thread at a time; the handler
// runs on the monitor's worker thread. The sockets are opened by start(), so
// the monitor watches the calling thread's network namespace.

#include <memory>
#include <optional>
#include <thread>

#include "platform/netlink/netlink_socket.h"
#include "platform/pathmonitor/path_monitoring.h"
#include "shared/unique_fd.h"

namespace harbrix::platform {

class PathMonitor final : public PathMonitoring {
 public:
  // A failed read of the state is tried again after this.
  static constexpr std::chrono::milliseconds kRetryDelay{1000};

  PathMonitor(PathMonitorOptions options, Handler handler);
  ~PathMonitor() override;  // stop()
  PathMonitor(const PathMonitor&) = delete;
  PathMonitor& operator=(const PathMonitor&) = delete;

  int start() override;
  void stop() override;

 private:
  void run();
  void closeSockets();

  const PathMonitorOptions options_;
  const Handler handler_;
  std::thread worker_;
  // Owned by the worker while it runs; by start()/stop() otherwise.
  std::unique_ptr<NetlinkSocket> events_;
  std::unique_ptr<NetlinkSocket> queries_;
  UniqueFd stopFd_;
};

}  // namespace harbrix::platform
