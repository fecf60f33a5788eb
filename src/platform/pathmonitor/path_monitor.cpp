#include "platform/pathmonitor/path_monitor.h"

#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/pathmonitor/path_snapshot_reader.h"

namespace harbrix::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

// Reads every queued event without looking at it. True when any arrived or
// some were lost.
bool drainEvents(int fd) {
  std::vector<char> buffer(1 << 16);
  bool changed = false;
  while (true) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received > 0) {
      changed = true;
      continue;
    }
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 && errno == ENOBUFS) {
      changed = true;
      continue;
    }
    return changed;
  }
}

}  // namespace

PathMonitor::PathMonitor(PathMonitorOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

PathMonitor::~PathMonitor() {
  stop();
}

int PathMonitor::start() {
  if (worker_.joinable()) return -EBUSY;
  int error = 0;
  // Subscribed before the first dump, so no change between the two is missed.
  events_ = NetlinkSocket::open(kGroups, &error);
  if (events_) queries_ = NetlinkSocket::open(0, &error);
  if (queries_) {
    stopFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopFd_) error = -errno;
  }
  if (!stopFd_) {
    closeSockets();
    return error;
  }
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    closeSockets();
    return -e.code().value();
  }
  return 0;
}

void PathMonitor::stop() {
  if (!worker_.joinable()) return;
  const std::uint64_t one = 1;
  // An eventfd counter cannot overflow from one write; the worker wakes.
  (void)!::write(stopFd_.get(), &one, sizeof one);
  worker_.join();
  closeSockets();
}

void PathMonitor::closeSockets() {
  events_.reset();
  queries_.reset();
  stopFd_.reset();
}

void PathMonitor::run() {
  // When the state is read next; the first report is due at once.
  std::optional<Clock::time_point> due = Clock::now();
  std::optional<PathReport> last;
  const int eventFd = events_->fd();
  while (true) {
    int timeout = -1;
    if (due) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd ready[2] = {{stopFd_.get(), POLLIN, 0}, {eventFd, POLLIN, 0}};
    const int polled = ::poll(ready, 2, timeout);
    if (polled < 0 && errno != EINTR) return;
    if (polled > 0 && ready[0].revents) return;
    if (polled > 0 && ready[1].revents && drainEvents(eventFd) && !due) {
      due = Clock::now() + options_.settle;
    }
    if (!due || Clock::now() < *due) continue;

    PathSnapshot snapshot;
    if (readPathSnapshot(*queries_, snapshot) != 0) {
      // A dump cut short may still run on the socket, and the kernel refuses
      // every new dump there (EBUSY) until that one is read to its end.
      int error = 0;
      if (auto fresh = NetlinkSocket::open(0, &error)) queries_ = std::move(fresh);
      due = Clock::now() + kRetryDelay;
      continue;
    }
    due.reset();
    PathReport report = evaluatePath(snapshot, options_.ignoredInterfaces);
    if (last && *last == report) continue;
    last = std::move(report);
    handler_(*last);
  }
}

}  // namespace harbrix::platform
