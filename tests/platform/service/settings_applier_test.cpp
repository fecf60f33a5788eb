// The bound around applying network settings, with a backend that stalls.

#include "platform/service/settings_applier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <thread>

namespace harbrix::platform {
namespace {

using namespace std::chrono_literals;

struct Counters {
  std::atomic<int> applied{0};
  std::atomic<int> torndown{0};
  // While true, apply() waits: the test decides when a slow apply ends.
  std::atomic<bool> holding{false};
};

class FakeNetwork final : public TunnelNetworkBackend {
 public:
  FakeNetwork(Counters& counters, bool ok) : counters_(counters), ok_(ok) {}
  ~FakeNetwork() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool apply(const TunnelNetworkSettings&, std::string* error) override {
    counters_.holding.wait(true);
    if (!ok_) {
      *error = "refused";
      return false;
    }
    if (fd_ < 0) fd_ = ::dup(0);
    ++counters_.applied;
    return true;
  }
  int tunFd() const override { return fd_; }
  void teardown() override { ++counters_.torndown; }

 private:
  Counters& counters_;
  bool ok_;
  int fd_ = -1;
};

struct Outcome {
  bool done = false;
  std::optional<PlatformError> error;
  bool gotFd = false;
};

// The loop outlives the worker, as in the service: a late result is posted to it.
Outcome applyOnce(asio::io_context& loop, NetworkWorker& worker, Counters& counters, bool ok,
                  std::chrono::milliseconds bound) {
  Outcome outcome;
  auto applier = std::make_shared<SettingsApplier>(
      loop, worker,
      [&counters, ok](std::uint32_t) { return std::make_unique<FakeNetwork>(counters, ok); }, 1000,
      bound);
  TunnelNetworkSettings settings;
  settings.ipv4Addresses = {{"10.0.0.2", 32}};
  applier->apply(settings, [&](std::optional<PlatformError> error, UniqueFd fd) {
    outcome.done = true;
    outcome.error = std::move(error);
    outcome.gotFd = static_cast<bool>(fd);
    loop.stop();
  });
  asio::steady_timer guard(loop, 10s);
  guard.async_wait([&](const asio::error_code&) { loop.stop(); });
  loop.run();
  return outcome;
}

TEST(SettingsApplier, CompletesWithTheDeviceWithinTheBound) {
  Counters counters;
  asio::io_context loop;
  NetworkWorker worker;
  auto outcome = applyOnce(loop, worker, counters, true, 5000ms);
  ASSERT_TRUE(outcome.done);
  EXPECT_FALSE(outcome.error);
  EXPECT_TRUE(outcome.gotFd);
}

TEST(SettingsApplier, RefusedSettingsFailWithTheReason) {
  Counters counters;
  asio::io_context loop;
  NetworkWorker worker;
  auto outcome = applyOnce(loop, worker, counters, false, 5000ms);
  ASSERT_TRUE(outcome.done && outcome.error);
  EXPECT_NE(outcome.error->message.find("refused"), std::string::npos);
}

TEST(SettingsApplier, MissingTheBoundFailsAndTheLateApplyIsUndone) {
  Counters counters;
  asio::io_context loop;
  {
    NetworkWorker worker;
    counters.holding = true;  // the apply outlasts the bound, however slow the machine
    auto outcome = applyOnce(loop, worker, counters, true, 50ms);
    counters.holding = false;
    counters.holding.notify_all();
    ASSERT_TRUE(outcome.done);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, kNEVPNErrorDomain);
    EXPECT_FALSE(outcome.gotFd);
  }  // the worker drains: the late apply finished, then its teardown ran
  EXPECT_EQ(counters.applied.load(), 1);
  EXPECT_GE(counters.torndown.load(), 1);
}

}  // namespace
}  // namespace harbrix::platform
