// The provider base class: settings through its host, completions marshalled
// onto the main loop from any thread.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <thread>

#include "platform/netext/ne_packet_tunnel_provider.h"

namespace harbrix::platform {
namespace {

// A provider that completes start and stop at once, so these tests exercise only the base class.
class Provider final : public NEPacketTunnelProvider {
 public:
  using NEPacketTunnelProvider::NEPacketTunnelProvider;
  void startTunnel(std::optional<TunnelOptions>, StartCompletion completion) override {
    completion(std::nullopt);
  }
  void stopTunnel(NEProviderStopReason, StopCompletion completion) override { completion(); }
};

// Records the thread it was called on and the settings it got; answer, when set, is returned as
// the host's error.
class Host final : public ProviderHost {
 public:
  std::thread::id calledOn;
  std::optional<TunnelNetworkSettings> last;
  std::optional<PlatformError> answer;
  void applyNetworkSettings(
      std::optional<TunnelNetworkSettings> settings,
      std::function<void(std::optional<PlatformError>, UniqueFd)> completion) override {
    calledOn = std::this_thread::get_id();
    last = settings;
    // A descriptor, opened on /dev/null, is handed back only on success with settings; clearing or
    // failing yields an empty one.
    completion(answer, answer || !settings ? UniqueFd()
                                           : UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  }
};

// restart() is needed because run() returns at once after an earlier stop(). When guard is
// destroyed its wait is cancelled, and on the next run that handler gets an error code, which the
// !ec check keeps from stopping the new run.
void runFor(asio::io_context& loop, std::chrono::milliseconds limit) {
  loop.restart();
  asio::steady_timer guard(loop, limit);
  guard.async_wait([&](const asio::error_code& ec) {
    if (!ec) loop.stop();
  });
  loop.run();
}

TEST(NEPacketTunnelProvider, SettingsFromAnotherThreadReachTheHostOnTheLoop) {
  asio::io_context loop;
  Provider provider(loop);
  Host host;
  provider.attachHost(&host);
  TunnelNetworkSettings settings;
  settings.ipv4Addresses = {{"10.0.0.2", 32}};

  std::optional<std::optional<PlatformError>> result;
  std::thread::id completedOn;
  std::thread worker([&] {
    provider.setTunnelNetworkSettings(settings, [&](std::optional<PlatformError> e) {
      result = e;
      completedOn = std::this_thread::get_id();
      loop.stop();
    });
  });
  worker.join();
  // Still -1 right after the worker returns: the call was only queued, and nothing happens until
  // the loop runs.
  EXPECT_EQ(provider.tunnelFileDescriptor(), -1);
  runFor(loop, std::chrono::seconds(2));
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  // The host was called on the thread running the loop, not the worker.
  EXPECT_EQ(host.calledOn, std::this_thread::get_id());
  EXPECT_EQ(completedOn, std::this_thread::get_id());
  EXPECT_EQ(host.last, settings);
  const int fd = provider.tunnelFileDescriptor();
  ASSERT_GE(fd, 0);

  // Clearing the settings closes the descriptor.
  provider.setTunnelNetworkSettings(std::nullopt,
                                    [&](std::optional<PlatformError>) { loop.stop(); });
  runFor(loop, std::chrono::seconds(2));
  EXPECT_EQ(provider.tunnelFileDescriptor(), -1);
  // fcntl failing on the old number shows the provider closed it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(NEPacketTunnelProvider, SettingsFailWithoutAHostOrWithTheHostsError) {
  asio::io_context loop;
  Provider provider(loop);
  std::optional<PlatformError> error;
  provider.setTunnelNetworkSettings(TunnelNetworkSettings{}, [&](std::optional<PlatformError> e) {
    error = e;
    loop.stop();
  });
  runFor(loop, std::chrono::seconds(2));
  // With no host attached, setting the network settings fails.
  ASSERT_TRUE(error);

  Host host;
  host.answer = PlatformError{kNEVPNErrorDomain, 3, "late"};
  provider.attachHost(&host);
  error.reset();
  provider.setTunnelNetworkSettings(TunnelNetworkSettings{}, [&](std::optional<PlatformError> e) {
    error = e;
    loop.stop();
  });
  runFor(loop, std::chrono::seconds(2));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "late");
  // A host error leaves no tunnel descriptor behind.
  EXPECT_EQ(provider.tunnelFileDescriptor(), -1);
}

TEST(NEPacketTunnelProvider, DelayedWorkRunsOnTheLoopInOrder) {
  asio::io_context loop;
  Provider provider(loop);
  std::vector<int> order;
  std::thread worker([&] {
    // Queued before the immediate task, but with a 30 ms delay, so it must run second.
    provider.dispatchMainAfter(std::chrono::milliseconds(30), [&] {
      order.push_back(2);
      loop.stop();
    });
    provider.dispatchMain([&] { order.push_back(1); });
  });
  worker.join();
  runFor(loop, std::chrono::seconds(2));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace harbrix::platform
