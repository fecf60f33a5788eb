#pragma once
// The seam between a path monitor and its user: PathMonitor is the real one,
// tests hand in a fake that delivers reports when told.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/pathmonitor/path_report.h"

namespace harbrix::platform {

struct PathMonitorOptions {
  // Interfaces that take no part in any report (a tunnel's own device, so
  // its addresses and routes do not look like a network change).
  std::vector<std::string> ignoredInterfaces;
  // Events closer together than this end in one report.
  std::chrono::milliseconds settle{150};
};

class PathMonitoring {
 public:
  // Runs on the monitor's own serial worker, one report at a time; it must
  // not throw and must not call stop().
  using Handler = std::function<void(const PathReport&)>;

  virtual ~PathMonitoring() = default;
  // Starts watching. The first report follows soon after (never inside
  // this call); after it, a report comes only when it differs from the one
  // before. Returns 0, or -errno when the monitor cannot watch (-EBUSY
  // when it already does).
  virtual int start() = 0;
  // Stops watching: once it returns, the handler runs no more. Idempotent.
  virtual void stop() = 0;
};

}  // namespace harbrix::platform
