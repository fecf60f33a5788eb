// The real monitor inside a fresh network namespace: the test thread enters
// it before start(), so the monitor's sockets watch that namespace only.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "enter_netns.h"
#include "netns_pair.h"
#include "platform/pathmonitor/path_monitor.h"

namespace harbrix::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using netns::EnterNetns;

// Every report the handler received, in order.
class Reports {
 public:
  PathMonitoring::Handler handler() {
    return [this](const PathReport& report) {
      std::lock_guard lock(mutex_);
      reports_.push_back(report);
      changed_.notify_all();
    };
  }
  // The first report from `from` on that satisfies `match`, waiting at most `timeout`.
  std::optional<PathReport> waitFor(std::size_t from,
                                    const std::function<bool(const PathReport&)>& match,
                                    std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + timeout;
    while (true) {
      for (std::size_t i = from; i < reports_.size(); ++i) {
        if (match(reports_[i])) return reports_[i];
      }
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return reports_.size();
  }
  std::vector<PathReport> all() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PathReport> reports_;
};

bool names(const PathReport& report, const std::string& name, InterfaceType type) {
  return std::find(report.interfaces.begin(), report.interfaces.end(), PathInterface{name, type}) !=
         report.interfaces.end();
}

bool namesAny(const PathReport& report, const std::string& name) {
  return std::any_of(report.interfaces.begin(), report.interfaces.end(),
                     [&](const PathInterface& interface) { return interface.name == name; });
}

// The pair's left namespace (its veth has 10.201.0.1/24, no default route)
// plus a veth pair of its own, pwa0 (10.99.0.1/24) and pwb0, both up.
class PathMonitorNetns : public ::testing::Test {
 protected:
  static constexpr const char* kLink = "pwa0";

  void SetUp() override {
    if (auto why = netns::netnsSkipReason()) GTEST_SKIP() << *why;
    net_ = std::make_unique<netns::NetnsPair>("pm");
    enter_ = std::make_unique<EnterNetns>(net_->left());
    ASSERT_TRUE(enter_->entered()) << "cannot enter " << net_->left();
  }
  void TearDown() override {
    monitor_.reset();
    enter_.reset();  // back to the original namespace before the pair deletes its own
    net_.reset();
  }

  void ip(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "ip");
    const auto result = net_->run(net_->left(), arguments);
    ASSERT_EQ(result.exitCode, 0) << arguments[1] << " " << arguments[2] << ": " << result.output;
  }
  void addLink() {
    ip({"link", "add", kLink, "type", "veth", "peer", "name", "pwb0"});
    ip({"addr", "add", "10.99.0.1/24", "dev", kLink});
    ip({"link", "set", "pwb0", "up"});
    ip({"link", "set", kLink, "up"});
  }
  // The pair's veth may still be coming up (carrier) when the monitor starts,
  // so the first report can be followed by one that names it: wait for that.
  std::optional<PathReport> settled() {
    const std::string veth = net_->leftVeth();
    return reports_.waitFor(
        0, [&](const PathReport& r) { return names(r, veth, InterfaceType::wired); });
  }
  void start(PathMonitorOptions options = {}) {
    monitor_ = std::make_unique<PathMonitor>(std::move(options), reports_.handler());
    ASSERT_EQ(monitor_->start(), 0);
  }

  std::unique_ptr<netns::NetnsPair> net_;
  std::unique_ptr<EnterNetns> enter_;
  Reports reports_;
  std::unique_ptr<PathMonitor> monitor_;
};

TEST_F(PathMonitorNetns, ReportsTheStateAtStartThenARouteAddedAndRemoved) {
  start();
  const auto first = settled();
  ASSERT_TRUE(first) << "no report naming the pair's veth after start";
  EXPECT_FALSE(first->usable);
  EXPECT_FALSE(namesAny(*first, "lo")) << "loopback has no global address";

  std::size_t seen = reports_.count();
  addLink();
  ip({"route", "add", "default", "dev", kLink});
  const auto usable = reports_.waitFor(seen, [](const PathReport& r) { return r.usable; });
  ASSERT_TRUE(usable) << "no usable report after the default route";
  EXPECT_TRUE(names(*usable, kLink, InterfaceType::wired));
  EXPECT_TRUE(names(*usable, net_->leftVeth(), InterfaceType::wired));
  EXPECT_FALSE(namesAny(*usable, "pwb0")) << "no address, not in use";

  seen = reports_.count();
  ip({"route", "del", "default", "dev", kLink});
  const auto unusable = reports_.waitFor(seen, [](const PathReport& r) { return !r.usable; });
  ASSERT_TRUE(unusable) << "no unusable report after the route went";
  EXPECT_TRUE(names(*unusable, kLink, InterfaceType::wired));

  // Consecutive reports always differ.
  const auto all = reports_.all();
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_NE(all[i - 1], all[i]) << "report " << i;
}

TEST_F(PathMonitorNetns, ChangesOnAnIgnoredInterfaceProduceNoReport) {
  start({{kLink}, 150ms});
  ASSERT_TRUE(settled()) << "no report naming the pair's veth after start";
  const std::size_t seen = reports_.count();
  addLink();
  ip({"route", "add", "default", "dev", kLink});
  // Several settle periods: a report would have come by now.
  EXPECT_FALSE(reports_.waitFor(
      seen, [](const PathReport&) { return true; }, 1s));

  // The monitor still watches: a default route over the veth is reported,
  // and the ignored interface is not named in it.
  ip({"route", "add", "default", "via", netns::NetnsPair::rightAddress, "metric", "10"});
  const auto usable = reports_.waitFor(seen, [](const PathReport& r) { return r.usable; });
  ASSERT_TRUE(usable) << "no report for the veth's default route";
  EXPECT_TRUE(names(*usable, net_->leftVeth(), InterfaceType::wired));
  EXPECT_FALSE(namesAny(*usable, kLink));
}

TEST_F(PathMonitorNetns, StopReturnsPromptlyAndEndsTheReports) {
  start({{}, 2000ms});
  ASSERT_TRUE(reports_.waitFor(0, [](const PathReport&) { return true; }))
      << "no report after start";
  EXPECT_EQ(monitor_->start(), -EBUSY);

  // A burst is pending (the long settle holds it) when stop comes.
  addLink();
  const auto before = Clock::now();
  monitor_->stop();
  EXPECT_LT(Clock::now() - before, 1000ms) << "stop waited for the pending burst";
  const std::size_t seen = reports_.count();
  monitor_->stop();
  ip({"route", "add", "default", "dev", kLink});
  EXPECT_FALSE(reports_.waitFor(
      seen, [](const PathReport&) { return true; }, 500ms));

  // Started again, it reports the state as it is now.
  ASSERT_EQ(monitor_->start(), 0);
  const auto again = reports_.waitFor(seen, [](const PathReport&) { return true; });
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->usable);
}

}  // namespace
}  // namespace harbrix::platform
