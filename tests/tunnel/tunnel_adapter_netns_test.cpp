// The adapter with a running engine on a real TUN device in a network
// namespace, its path monitor replaced by a fake the test drives: a path
// change rebinds the engine's sockets and does nothing else.

// glibc's interface header first: the kernel's TUN header then fits it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "enter_netns.h"
#include "netns_pair.h"
#include "platform/netext/ne_packet_tunnel_provider.h"
#include "shared/unique_fd.h"
#include "tunnel/tunnel_adapter.h"

namespace harbrix {
namespace {

using namespace std::chrono_literals;
using platform::InterfaceType;
using platform::PathMonitoring;
using platform::PathMonitorOptions;
using platform::PathReport;

constexpr const char* kTunName = "hrxpw0";

using netns::EnterNetns;

// The service's side: accepts the settings and hands over the TUN device.
class TunHost final : public platform::ProviderHost {
 public:
  explicit TunHost(int tunFd) : tunFd_(tunFd) {}
  void applyNetworkSettings(
      std::optional<platform::TunnelNetworkSettings> settings,
      std::function<void(std::optional<platform::PlatformError>, UniqueFd)> completion) override {
    if (settings) ++applied;
    completion(std::nullopt, UniqueFd(::fcntl(tunFd_, F_DUPFD_CLOEXEC, 0)));
  }
  std::atomic<int> applied{0};

 private:
  int tunFd_;
};

class HostedProvider final : public platform::NEPacketTunnelProvider {
 public:
  using NEPacketTunnelProvider::NEPacketTunnelProvider;
  void startTunnel(std::optional<platform::TunnelOptions>, StartCompletion c) override {
    c(std::nullopt);
  }
  void stopTunnel(platform::NEProviderStopReason, StopCompletion c) override { c(); }
};

// What the adapter did with its monitors; the test delivers reports.
struct MonitorLog {
  std::mutex mutex;
  std::vector<PathMonitorOptions> made;
  PathMonitoring::Handler handler;
  int starts = 0;
  int stops = 0;

  void deliver(const PathReport& report) {
    PathMonitoring::Handler current;
    {
      std::lock_guard lock(mutex);
      current = handler;
    }
    ASSERT_TRUE(current) << "no monitor was made";
    current(report);
  }
};

class FakeMonitor final : public PathMonitoring {
 public:
  explicit FakeMonitor(std::shared_ptr<MonitorLog> log) : log_(std::move(log)) {}
  int start() override {
    std::lock_guard lock(log_->mutex);
    ++log_->starts;
    return 0;
  }
  void stop() override {
    std::lock_guard lock(log_->mutex);
    ++log_->stops;
  }

 private:
  std::shared_ptr<MonitorLog> log_;
};

// Opens a TUN device (IFF_TUN | IFF_NO_PI) in the calling thread's namespace.
UniqueFd openTun(const char* name) {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) return fd;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) return UniqueFd();
  return fd;
}

// The inodes of the UDP sockets bound to `port` in the calling thread's namespace.
std::set<std::string> udpSockets(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/thread-self/net/udp", "/proc/thread-self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
        inodes.insert(inode);
    }
  }
  return inodes;
}

int listenPort(const std::string& runtime) {
  const auto at = runtime.find("listen_port=");
  return at == std::string::npos ? -1 : std::stoi(runtime.substr(at + 12));
}

PathReport usableOver(const std::string& name, InterfaceType type) {
  return PathReport{true, {{name, type}}};
}

class AdapterPathNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns::netnsSkipReason()) GTEST_SKIP() << *why;
    net = std::make_unique<netns::NetnsPair>("ap");
    enter = std::make_unique<EnterNetns>(net->left());
    ASSERT_TRUE(enter->entered()) << "cannot enter " << net->left();
    tunFd = openTun(kTunName);
    ASSERT_TRUE(tunFd) << "cannot create " << kTunName << ": " << std::strerror(errno);
    host = std::make_unique<TunHost>(tunFd.get());
    provider = std::make_unique<HostedProvider>(loop);
    provider->attachHost(host.get());
    mainThread = std::thread([this] { loop.run(); });
    // Made inside the namespace: the adapter's queue, where the engine opens
    // its sockets, lives there too.
    adapter = std::make_unique<TunnelAdapter>(
        *provider, AdapterLogHandler{}, TunnelAdapter::Timing{2s, 2s},
        [log = monitors](PathMonitorOptions options, PathMonitoring::Handler handler) {
          std::lock_guard lock(log->mutex);
          log->made.push_back(std::move(options));
          log->handler = std::move(handler);
          return std::make_unique<FakeMonitor>(log);
        });
  }
  void TearDown() override {
    adapter.reset();
    guard.reset();
    loop.stop();
    if (mainThread.joinable()) mainThread.join();
    provider.reset();
    tunFd.reset();
    enter.reset();  // back to the original namespace before the pair deletes its own
    net.reset();
  }

  // The engine's runtime text (none while it is not running); the answer
  // also proves that everything posted to the adapter's queue before it ran.
  std::optional<std::string> runtime() {
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = promise->get_future();
    adapter->queryRuntime([promise](std::optional<Secret> text) {
      promise->set_value(text ? std::optional<std::string>(text->view()) : std::nullopt);
    });
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the adapter's queue did not answer";
      return std::nullopt;
    }
    return future.get();
  }

  asio::io_context loop;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(loop);
  std::thread mainThread;
  std::unique_ptr<netns::NetnsPair> net;
  std::unique_ptr<EnterNetns> enter;
  UniqueFd tunFd;
  // Whether the adapter still holds a definition, and so its keys.
  bool holdsDefinition() {
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    adapter->queryHoldsDefinition([promise](bool holds) { promise->set_value(holds); });
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }

  std::unique_ptr<TunHost> host;
  std::unique_ptr<HostedProvider> provider;
  std::shared_ptr<MonitorLog> monitors = std::make_shared<MonitorLog>();
  std::unique_ptr<TunnelAdapter> adapter;
};

TEST_F(AdapterPathNetns, APathChangeWhileRunningRebindsTheSocketsAndNothingElse) {
  const std::string definition =
      "[Interface]\nPrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\n"
      "Address = 10.8.0.2/32\n[Peer]\nPublicKey = AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\n"
      "AllowedIPs = 10.8.0.0/24\nEndpoint = " +
      std::string(netns::NetnsPair::rightAddress) + ":51820\n";
  std::promise<std::optional<TunnelAdapterError>> started;
  std::atomic<int> startCalls{0};
  adapter->start(TunnelDefinition::fromWgQuickConfig(definition, "Harbrix"),
                 [&](std::optional<TunnelAdapterError> error) {
                   if (startCalls.fetch_add(1) == 0) started.set_value(std::move(error));
                 });
  auto startFuture = started.get_future();
  ASSERT_EQ(startFuture.wait_for(10s), std::future_status::ready);
  const auto startError = startFuture.get();
  ASSERT_FALSE(startError) << startError->what();
  {
    std::lock_guard lock(monitors->mutex);
    ASSERT_EQ(monitors->made.size(), 1u);
    EXPECT_EQ(monitors->made.front().ignoredInterfaces, std::vector<std::string>{kTunName});
    EXPECT_EQ(monitors->starts, 1);
  }
  const auto before = runtime();
  ASSERT_TRUE(before);
  // The engine holds the private key; the adapter has let go of its copies.
  EXPECT_NE(before->find("private_key=0101"), std::string::npos);
  EXPECT_FALSE(holdsDefinition()) << "the definition's keys outlived the engine's configuration";
  const int port = listenPort(*before);
  ASSERT_GT(port, 0) << *before;
  const auto sockets = udpSockets(port);
  ASSERT_FALSE(sockets.empty());

  struct Step {
    const char* name;
    PathReport report;
    bool rebinds;
  };
  const std::vector<Step> steps = {
      {"the first report is only recorded", usableOver("eth0", InterfaceType::wired), false},
      {"the same signature",
       PathReport{true, {{"eth0", InterfaceType::wired}, {"tun7", InterfaceType::other}}}, false},
      {"another network", usableOver("wlan0", InterfaceType::wifi), true},
      {"the network gone", PathReport{false, {}}, true},
      {"still gone", PathReport{false, {{"wlan0", InterfaceType::wifi}}}, false},
  };
  auto current = sockets;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    monitors->deliver(step.report);
    const auto text = runtime();
    ASSERT_TRUE(text);
    EXPECT_EQ(listenPort(*text), port) << "rebinding keeps the port";
    const auto now = udpSockets(port);
    EXPECT_FALSE(now.empty());
    if (step.rebinds) {
      EXPECT_NE(now, current) << "the sockets were not reopened";
    } else {
      EXPECT_EQ(now, current) << "the sockets were reopened";
    }
    current = now;
  }

  // Nothing else happened: no new settings, no second start, the same peer.
  const auto after = runtime();
  ASSERT_TRUE(after);
  EXPECT_NE(after->find("public_key=0202"), std::string::npos);
  EXPECT_EQ(host->applied.load(), 1);
  EXPECT_EQ(startCalls.load(), 1);
  {
    std::lock_guard lock(monitors->mutex);
    EXPECT_EQ(monitors->made.size(), 1u);
    EXPECT_EQ(monitors->stops, 0);
  }

  // Stopping the adapter stops the monitor; a report still on its way is dropped.
  std::promise<std::optional<TunnelAdapterError>> stopped;
  adapter->stop(
      [&](std::optional<TunnelAdapterError> error) { stopped.set_value(std::move(error)); });
  auto stopFuture = stopped.get_future();
  ASSERT_EQ(stopFuture.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stopFuture.get());
  {
    std::lock_guard lock(monitors->mutex);
    EXPECT_EQ(monitors->stops, 1);
  }
  monitors->deliver(usableOver("eth1", InterfaceType::wired));
  EXPECT_FALSE(runtime()) << "the engine still runs";

  // Started again, the new watch begins afresh: a report of the earlier one
  // that arrives now is not taken as the new watch's first.
  PathMonitoring::Handler earlier;
  {
    std::lock_guard lock(monitors->mutex);
    earlier = monitors->handler;
  }
  std::promise<std::optional<TunnelAdapterError>> restarted;
  adapter->start(
      TunnelDefinition::fromWgQuickConfig(definition, "Harbrix"),
      [&](std::optional<TunnelAdapterError> error) { restarted.set_value(std::move(error)); });
  auto restartFuture = restarted.get_future();
  ASSERT_EQ(restartFuture.wait_for(10s), std::future_status::ready);
  const auto restartError = restartFuture.get();
  ASSERT_FALSE(restartError) << restartError->what();
  {
    std::lock_guard lock(monitors->mutex);
    ASSERT_EQ(monitors->made.size(), 2u);
  }
  earlier(usableOver("eth9", InterfaceType::wired));
  const auto again = runtime();
  ASSERT_TRUE(again);
  const int newPort = listenPort(*again);
  ASSERT_GT(newPort, 0) << *again;
  const auto fresh = udpSockets(newPort);
  monitors->deliver(usableOver("eth0", InterfaceType::wired));
  ASSERT_TRUE(runtime());
  EXPECT_EQ(udpSockets(newPort), fresh) << "the earlier watch's report was taken as the first";
  monitors->deliver(usableOver("wlan0", InterfaceType::wifi));
  ASSERT_TRUE(runtime());
  EXPECT_NE(udpSockets(newPort), fresh) << "the new watch's second report did not rebind";
}

}  // namespace
}  // namespace harbrix
