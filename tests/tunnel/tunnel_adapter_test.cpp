/*
 * Tests how a wg-quick style tunnel definition becomes platform network settings, a route-derived
 * MTU, engine key=value configuration and a resolved peer endpoint, and how TunnelAdapter runs a
 * start and a stop against a scripted service. AdapterTest puts a FakeHost behind a HostedProvider
 * whose main queue is an asio io_context run on mainThread, then builds the adapter with a
 * path-monitor factory that makes nothing and a route lookup that records each question. Callbacks
 * report through Awaited, which keeps the first value and the thread it arrived on. run must come
 * before any start, and TearDown destroys the adapter before the loop stops.
 */
#include "tunnel/tunnel_adapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/endpoint.h"
#include "shared/unique_fd.h"
#include "start_options.h"
#include "tunnel/endpoint_resolver.h"
#include "tunnel/engine_configuration.h"
#include "tunnel/network_settings_builder.h"
#include "tunnel/packet_tunnel_provider.h"

namespace harbrix {
namespace {

using namespace std::chrono_literals;
using Case = TunnelAdapterError::Case;
using platform::IpPrefix;
using platform::PlatformError;
using platform::TunnelNetworkSettings;

const std::string K1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string K2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const std::string K3 = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";

// Builds 64 characters by appending "0" and then byte 32 times, so hex('2') is "0202…02". The
// engine configuration tests compare the printed keys against this form.
std::string hex(char byte) {
  std::string out;
  for (int i = 0; i < 32; ++i) out += std::string("0") + byte;
  return out;
}

// kInterface and kPeer together make the smallest valid definition: one address, one peer, a
// numeric endpoint and a catch-all allowed IP. Tests splice extra interface lines between them.
const std::string kInterface = "[Interface]\nPrivateKey = " + K1 + "\nAddress = 10.8.0.2/32\n";
const std::string kPeer =
    "[Peer]\nPublicKey = " + K2 + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.1:51820\n";

// Every definition in this file is parsed with the same second argument, so results differ only by
// the text.
TunnelDefinition parse(const std::string& text) {
  return TunnelDefinition::fromWgQuickConfig(text, "Harbrix");
}

// Shorthand that keeps the expected prefixes in the tables short.
IpPrefix p(const std::string& address, int length) {
  return IpPrefix{address, length};
}

TEST(NetworkSettingsBuilder, DerivesAddressesRoutesDnsAndMtu) {
  struct Row {
    const char* name;
    std::string interfaceLines;
    std::string allowedIPs;
    TunnelNetworkSettings expected;
  };
  const std::vector<Row> rows = {
      {"minimal: no DNS, no MTU",
       "Address = 10.8.0.2/32\n",
       "0.0.0.0/0",
       {{p("10.8.0.2", 32)}, {}, {p("0.0.0.0", 0)}, {}, {}, std::nullopt}},
      {"both families, routes with host bits cleared",
       "Address = 10.8.0.2/24, fd00::2/64\n",
       "192.168.77.129/25, 2001:db8::ff/120, ::/0, 10.0.0.7",
       {{p("10.8.0.2", 24)},
        {p("fd00::2", 64)},
        {p("192.168.77.128", 25), p("2001:db8::", 120), p("::", 0), p("10.0.0.7", 32)},
        {},
        {},
        std::nullopt}},
      {"DNS servers and search domains, the empty one dropped",
       "Address = 10.8.0.2/32\nDNS = 1.1.1.1, , corp.example, 2606:4700:4700::1111\n",
       "0.0.0.0/0",
       {{p("10.8.0.2", 32)},
        {},
        {p("0.0.0.0", 0)},
        {"1.1.1.1", "2606:4700:4700::1111"},
        {"corp.example"},
        std::nullopt}},
      {"MTU zero is unset",
       "Address = 10.8.0.2/32\nMTU = 0\nS4 = 20\n",
       "0.0.0.0/0",
       {{p("10.8.0.2", 32)}, {}, {p("0.0.0.0", 0)}, {}, {}, std::nullopt}},
      {"MTU without S4",
       "Address = 10.8.0.2/32\nMTU = 1420\n",
       "0.0.0.0/0",
       {{p("10.8.0.2", 32)}, {}, {p("0.0.0.0", 0)}, {}, {}, std::uint16_t{1420}}},
      {"MTU less S4",
       "Address = 10.8.0.2/32\nMTU = 1420\nS4 = 32\n",
       "0.0.0.0/0",
       {{p("10.8.0.2", 32)}, {}, {p("0.0.0.0", 0)}, {}, {}, std::uint16_t{1388}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Wraps the row's interface lines and allowed IPs in fixed keys and a fixed endpoint, so only
    // the row's part changes between rows.
    const auto definition = parse("[Interface]\nPrivateKey = " + K1 + "\n" + row.interfaceLines +
                                  "[Peer]\nPublicKey = " + K2 + "\nAllowedIPs = " + row.allowedIPs +
                                  "\nEndpoint = 192.0.2.1:51820\n");
    EXPECT_EQ(buildNetworkSettings(definition), row.expected);
  }
}

// The MTU is the route's MTU less 80 and less S4. No answer from the route means Ethernet's 1500,
// so 1420. With any IPv6 address or allowed IP the result is raised to 1280: 1380 less 80 less 30
// is 1270, which becomes 1280. IPv4 alone may go down to 68 (148 less 80), and 100000 less 80 is
// capped at 65535.
TEST(NetworkSettingsBuilder, WithoutAnMtuTheRouteTowardsThePeerGivesIt) {
  struct Row {
    const char* name;
    std::string interfaceLines;
    std::string allowedIPs;
    std::optional<std::uint32_t> routeMtu;  // nothing: no route could tell
    std::uint16_t expected;
  };
  const std::string v4 = "Address = 10.8.0.2/32\n";
  const std::string dual = "Address = 10.8.0.2/32, fd00::2/128\n";
  const std::vector<Row> rows = {
      {"Ethernet route", v4, "0.0.0.0/0", 1500, 1420},
      {"S4 comes off as well", v4 + "S4 = 30\n", "0.0.0.0/0", 1500, 1390},
      {"MTU = 0 is no MTU", v4 + "MTU = 0\nS4 = 20\n", "0.0.0.0/0", 1500, 1400},
      {"no route told: Ethernet's assumed", v4, "0.0.0.0/0", std::nullopt, 1420},
      {"jumbo route", dual, "0.0.0.0/0, ::/0", 9000, 8920},
      {"IPv4 only keeps what is left below 1280", v4, "0.0.0.0/0", 1280, 1200},
      {"IPv6 address: raised to 1280", dual, "0.0.0.0/0", 1280, 1280},
      {"IPv6 allowed IP: raised to 1280", v4, "0.0.0.0/0, ::/0", 1280, 1280},
      {"IPv6 with S4: raised to 1280", dual + "S4 = 30\n", "0.0.0.0/0", 1380, 1280},
      {"IPv6 just above the floor", dual, "0.0.0.0/0", 1361, 1281},
      {"IPv4 at its least", v4, "0.0.0.0/0", 148, 68},
      {"loopback route", v4, "0.0.0.0/0", 65536, 65456},
      {"capped at the largest MTU", v4, "0.0.0.0/0", 100000, 65535},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto definition = parse("[Interface]\nPrivateKey = " + K1 + "\n" + row.interfaceLines +
                                  "[Peer]\nPublicKey = " + K2 + "\nAllowedIPs = " + row.allowedIPs +
                                  "\nEndpoint = 192.0.2.1:51820\n");
    // With no MTU, or MTU = 0, buildNetworkSettings leaves the MTU empty, so routeDerivedMtu is
    // what supplies it.
    EXPECT_FALSE(buildNetworkSettings(definition).mtu) << "left to the route";
    EXPECT_EQ(routeDerivedMtu(definition, row.routeMtu), row.expected);
  }
}

TEST(NetworkSettingsBuilder, ARouteThatLeavesAnIPv4TunnelNoRoomFails) {
  struct Row {
    const char* name;
    std::string lines;
    std::uint32_t routeMtu;
  };
  // Both rows land below the IPv4 least of 68: 147 less 80 is 67, and 1500 less 80 less 1430 is
  // negative.
  for (const Row& row : {Row{"a route one byte too small", "", 147},
                         Row{"an S4 larger than the route leaves", "S4 = 1430\n", 1500}}) {
    SCOPED_TRACE(row.name);
    const auto definition =
        parse("[Interface]\nPrivateKey = " + K1 + "\nAddress = 10.8.0.2/32\n" + row.lines + kPeer);
    try {
      routeDerivedMtu(definition, row.routeMtu);
      FAIL() << "no error";
    } catch (const TunnelAdapterError& e) {
      EXPECT_EQ(e.kind(), Case::invalidNetworkSettings);
    }
  }
}

// MTU 40 less S4 40 leaves nothing. Unlike MTU = 0, this is an error rather than unset, and it is
// raised by buildNetworkSettings itself, with no route involved.
TEST(NetworkSettingsBuilder, AnS4ThatLeavesNoRoomFails) {
  const auto definition = parse("[Interface]\nPrivateKey = " + K1 +
                                "\nAddress = 10.8.0.2/32\nMTU = 40\nS4 = 40\n" + kPeer);
  try {
    buildNetworkSettings(definition);
    FAIL() << "no error";
  } catch (const TunnelAdapterError& e) {
    EXPECT_EQ(e.kind(), Case::invalidNetworkSettings);
  }
}

// The endpoint is passed in separately from the definition's text, and it is what the output
// prints. Keys come in the order interface, replace_peers, then the peer's key, endpoint,
// replace_allowed_ips and its allowed IPs.
TEST(EngineConfiguration, MinimalDefinition) {
  const auto endpoint = engine::Endpoint::parse("192.0.2.1:51820");
  ASSERT_TRUE(endpoint);
  const Secret text = engineConfiguration(parse(kInterface + kPeer), *endpoint);
  EXPECT_EQ(std::string(text.view()),
            "private_key=" + hex('1') + "\nreplace_peers=true\npublic_key=" + hex('2') +
                "\nendpoint=192.0.2.1:51820\nreplace_allowed_ips=true\nallowed_ip=0.0.0.0/0\n");
}

TEST(EngineConfiguration, EveryKeyOfTheTable) {
  const std::string text = "[Interface]\nPrivateKey = " + K1 + R"(
ListenPort = 51820
Address = 10.8.0.2/32
DNS = 1.1.1.1
MTU = 1420
Jc = 4
Jmin = 40
Jmax = 70
S1 = 10
S2 = 20
S3 = 30
S4 = 40
H1 = 1234
H2 = 2345-2400
H3 = 3456
H4 = 4567
I1 = <b 0x0102>
I2 = <r 16>
I3 = <t>
I4 = <c>
I5 = <b 0xff>
HeaderProtectionKey = )" + K3 +
                           R"(
ContentPaddingAddition = 8
RekeyAfterTime = 120
RekeyTimeout = 5
RejectAfterTime = 180
KeepaliveTimeout = 10
MaxHandshakeAttempts = 3
RandomTrailers = Yes
DisableCookies = off
[Peer]
PublicKey = )" + K2 +
                           "\nPresharedKey = " + K3 + R"(
AllowedIPs = 10.0.0.0/8, fd00::/8
AllowedIPs = 192.168.1.7
Endpoint = vpn.example:51820
PersistentKeepalive = 25
)";
  const auto endpoint = engine::Endpoint::parse("[2001:db8::1]:51820");
  ASSERT_TRUE(endpoint);
  const Secret configuration = engineConfiguration(parse(text), *endpoint);
  EXPECT_EQ(
      std::string(configuration.view()),
      "private_key=" + hex('1') +
          "\nlisten_port=51820\nreplace_peers=true\n"
          "jc=4\njmin=40\njmax=70\ns1=10\ns2=20\ns3=30\ns4=40\n"
          "h1=1234\nh2=2345-2400\nh3=3456\nh4=4567\n"
          "i1=<b 0x0102>\ni2=<r 16>\ni3=<t>\ni4=<c>\ni5=<b 0xff>\n"
          "header_protection_key=" +
          hex('3') +
          "\ncontent_padding_addition=8\nrekey_after_time=120\nrekey_timeout=5\nreject_after_time="
          "180\n"
          "keepalive_timeout=10\nmax_handshake_attempts=3\nrandom_trailers=1\ndisable_cookies=0\n"
          "public_key=" +
          hex('2') + "\npreshared_key=" + hex('3') +
          "\nendpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips="
          "true\n"
          "allowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\nallowed_ip=192.168.1.7/32\n");
}

// numericEndpoint yields a value only for a literal IPv4 or bracketed IPv6 host and nothing for a
// name. resolveEndpoint passes a literal through unchanged.
TEST(EndpointResolver, NumericHostsAreTakenAsTheyAre) {
  const auto v4 = numericEndpoint(*PeerEndpoint::fromText("192.0.2.1:51820"));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->toString(), "192.0.2.1:51820");
  const auto v6 = numericEndpoint(*PeerEndpoint::fromText("[2001:db8::1]:443"));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->toString(), "[2001:db8::1]:443");
  EXPECT_FALSE(numericEndpoint(*PeerEndpoint::fromText("vpn.example:443")));
  const auto resolved = resolveEndpoint(*PeerEndpoint::fromText("198.51.100.4:1"));
  ASSERT_TRUE(resolved.endpoint);
  EXPECT_EQ(resolved.endpoint->toString(), "198.51.100.4:1");
}

TEST(EndpointResolver, NamesGoThroughTheSystemResolverWithThePortKept) {
  const auto resolved = resolveEndpoint(*PeerEndpoint::fromText("localhost:51820"));
  ASSERT_TRUE(resolved.endpoint) << "getaddrinfo: " << resolved.error;
  const std::string text = resolved.endpoint->toString();
  EXPECT_TRUE(text == "127.0.0.1:51820" || text == "[::1]:51820") << text;
  const auto missing = resolveEndpoint(*PeerEndpoint::fromText("harbrix-test.invalid:1"));
  EXPECT_FALSE(missing.endpoint);
  EXPECT_NE(missing.error, 0);
}

// The service's side of setTunnelNetworkSettings, scripted.
class FakeHost final : public platform::ProviderHost {
 public:
  // refuse answers at once with an error of code 1. silent keeps the completion for the test to
  // answer later or never. pipeDescriptor succeeds but hands over a pipe, which is no TUN device.
  enum class Mode { refuse, silent, pipeDescriptor };
  explicit FakeHost(Mode mode) : mode_(mode) {}

  void applyNetworkSettings(
      std::optional<TunnelNetworkSettings> settings,
      std::function<void(std::optional<PlatformError>, UniqueFd)> completion) override {
    // Settings are recorded under the lock before any completion runs or is kept, so applied()
    // already shows them when the adapter hears back.
    std::lock_guard lock(mutex_);
    if (settings) applied_.push_back(*settings);
    switch (mode_) {
      case Mode::refuse:
        completion(PlatformError{"NEVPNErrorDomain", 1, "refused"}, UniqueFd());
        break;
      case Mode::silent:
        held_ = std::move(completion);
        heldCv_.notify_all();
        break;
      case Mode::pipeDescriptor: {
        int fds[2];
        // In a void function a failed ASSERT returns early, so no completion would be called.
        ASSERT_EQ(::pipe(fds), 0);
        UniqueFd readEnd(fds[0]);
        // Closing the write end at scope exit leaves the adapter holding only a read end.
        const UniqueFd writeEnd(fds[1]);  // closed here: only the read end is handed over
        completion(std::nullopt, std::move(readEnd));
        break;
      }
    }
  }
  // Returns a copy, so callers inspect it without holding the lock while the adapter may call in
  // again.
  std::vector<TunnelNetworkSettings> applied() {
    std::lock_guard lock(mutex_);
    return applied_;
  }
  // Waits until a completion is held (the limit only guards against a hang).
  bool waitHolding(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    // The predicate covers both a completion kept before the wait began and spurious wake-ups.
    return heldCv_.wait_for(lock, limit, [&] { return static_cast<bool>(held_); });
  }
  // Hands the kept completion to the test, which then decides when, and on which thread, the late
  // answer arrives.
  std::function<void(std::optional<PlatformError>, UniqueFd)> takeHeld() {
    std::lock_guard lock(mutex_);
    return std::move(held_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable heldCv_;
  Mode mode_;
  std::vector<TunnelNetworkSettings> applied_;
  std::function<void(std::optional<PlatformError>, UniqueFd)> held_;
};

// Starting and stopping complete at once, so these tests exercise the adapter alone and not
// provider logic.
class HostedProvider final : public platform::NEPacketTunnelProvider {
 public:
  using NEPacketTunnelProvider::NEPacketTunnelProvider;
  void startTunnel(std::optional<platform::TunnelOptions>, StartCompletion c) override {
    c(std::nullopt);
  }
  void stopTunnel(platform::NEProviderStopReason, StopCompletion c) override { c(); }
};

// A callback's result and the thread it ran on, awaited with a bound.
template <typename T>
struct Awaited {
  // Carries the value together with the calling thread's id, so tests can check which queue
  // delivered it.
  std::promise<std::pair<T, std::thread::id>> promise;
  std::future<std::pair<T, std::thread::id>> future = promise.get_future();
  // Only the first call fulfils the promise. A second set_value would throw, and tests compare
  // calls with 1 to catch a doubled callback.
  std::atomic<int> calls{0};
  // The lambda captures this, so the Awaited must outlive every call of the callback it hands out.
  std::function<void(T)> callback() {
    return [this](T value) {
      if (calls.fetch_add(1) == 0)
        promise.set_value({std::move(value), std::this_thread::get_id()});
    };
  }
  // An empty result means a timeout, which is distinct from a delivered empty value; hence tests
  // check both result and *result. The shared future can be read only once, so get and future.get
  // are not both used on one Awaited.
  std::optional<T> get(std::chrono::milliseconds timeout = 10s) {
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get().first;
  }
};
using StartResult = Awaited<std::optional<TunnelAdapterError>>;

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {}
  // Order matters: the provider needs its host attached and the loop running before the adapter is
  // made and started. The second Timing value bounds the wait for the settings, as the timeout
  // tests show.
  void run(FakeHost::Mode mode, TunnelAdapter::Timing timing = {2s, 2s}) {
    host = std::make_unique<FakeHost>(mode);
    provider = std::make_unique<HostedProvider>(loop);
    provider->attachHost(host.get());
    mainThread = std::thread([this] { loop.run(); });
    makeAdapter(timing);
  }
  // No start here reaches a running engine, so no path is watched.
  void makeAdapter(TunnelAdapter::Timing timing = {2s, 2s}) {
    adapter = std::make_unique<TunnelAdapter>(
        *provider, AdapterLogHandler{}, timing,
        [](platform::PathMonitorOptions, platform::PathMonitoring::Handler) {
          return std::unique_ptr<platform::PathMonitoring>();
        },
        [routes = routes](const engine::Endpoint& endpoint, std::uint32_t uid) {
          std::lock_guard lock(routes->mutex);
          routes->asked.push_back({endpoint.toString(), uid});
          return routes->answer;
        });
  }
  void TearDown() override {
    // The adapter goes first, while the loop still runs to serve any hop it makes while shutting
    // down. Dropping the guard then lets run return, stop ends any queued work, and join waits for
    // the thread.
    adapter.reset();
    guard.reset();
    loop.stop();
    if (mainThread.joinable()) mainThread.join();
  }

  // The route lookup's stand-in: what it was asked, and its answer.
  struct Routes {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::uint32_t>> asked;
    // The default 1400 gives an MTU of 1320 (1400 less 80) when the definition has none.
    std::optional<std::uint32_t> answer = 1400;
  };
  std::vector<std::pair<std::string, std::uint32_t>> routesAsked() {
    std::lock_guard lock(routes->mutex);
    return routes->asked;
  }

  // Members are destroyed in reverse order, so adapter, provider and host go before mainThread,
  // the guard and the loop they post to.
  asio::io_context loop;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(loop);
  std::thread mainThread;
  std::shared_ptr<Routes> routes = std::make_shared<Routes>();
  std::unique_ptr<FakeHost> host;
  std::unique_ptr<HostedProvider> provider;
  std::unique_ptr<TunnelAdapter> adapter;
};

TEST_F(AdapterTest, RefusedSettingsFailTheStartAfterTheDerivedSettingsWereAsked) {
  // Refuse mode ends the start with setNetworkSettings carrying the service's code 1. The settings
  // it was asked to apply must equal the built ones plus the MTU from the route.
  run(FakeHost::Mode::refuse);
  const auto definition = parse(kInterface + "DNS = 1.1.1.1\n" + kPeer);
  StartResult start;
  adapter->start(definition, start.callback());
  const auto result = start.get();
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->kind(), Case::setNetworkSettings);
  EXPECT_EQ((*result)->code(), 1);
  ASSERT_EQ(host->applied().size(), 1u);
  TunnelNetworkSettings expected = buildNetworkSettings(definition);
  expected.mtu = 1320;  // the route's 1400 less 80
  EXPECT_EQ(host->applied().front(), expected);
}

TEST_F(AdapterTest, WithoutAnMtuTheRouteTheEnginesPacketsTakeSetsIt) {
  run(FakeHost::Mode::refuse);
  struct Row {
    const char* name;
    std::string interfaceLines;
    std::optional<std::uint32_t> routeMtu;
    bool asked;
    std::uint16_t mtu;
  };
  // MTU = 0 with S4 30 gives 1400 less 80 less 30, which is 1290. No route answer assumes 1500, so
  // 1420. A configured MTU gives 1380 less 20, which is 1360, and the route is never asked.
  const std::vector<Row> rows = {
      {"no MTU line", "", 1400, true, 1320},
      {"MTU = 0, S4", "MTU = 0\nS4 = 30\n", 1400, true, 1290},
      {"no route told", "", std::nullopt, true, 1420},
      {"the configured MTU stays", "MTU = 1380\nS4 = 20\n", 1400, false, 1360},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // Reset under the lock, since the previous adapter's lookup shares this Routes.
      std::lock_guard lock(routes->mutex);
      routes->asked.clear();
      routes->answer = row.routeMtu;
    }
    // Each row gets a new adapter, while the same host and provider keep collecting applied
    // settings; hence back().
    makeAdapter();
    StartResult start;
    adapter->start(parse(kInterface + row.interfaceLines + kPeer), start.callback());
    const auto result = start.get();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->kind(), Case::setNetworkSettings);
    ASSERT_FALSE(host->applied().empty());
    EXPECT_EQ(host->applied().back().mtu, row.mtu);
    // Asked for the peer's endpoint as for the engine's sockets, which this
    // process's account owns.
    using Asked = std::vector<std::pair<std::string, std::uint32_t>>;
    // The lookup is keyed by this process's uid, which getuid returns.
    const Asked expected = row.asked ? Asked{{"192.0.2.1:51820", ::getuid()}} : Asked{};
    EXPECT_EQ(routesAsked(), expected);
  }
}

TEST_F(AdapterTest, ARouteTooSmallForTheTunnelFailsTheStartBeforeAnySettings) {
  // 120 less 80 is 40, below the IPv4 least of 68, so the start fails with invalidNetworkSettings
  // and nothing is applied.
  run(FakeHost::Mode::refuse);
  routes->answer = 120;
  StartResult start;
  adapter->start(parse(kInterface + kPeer), start.callback());
  const auto result = start.get();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->kind(), Case::invalidNetworkSettings);
  EXPECT_TRUE(host->applied().empty());
}

TEST_F(AdapterTest, SettingsNotAppliedInTimeFailTheStartOnce) {
  // A 200ms settings bound makes the start time out well within Awaited's 10s wait.
  run(FakeHost::Mode::silent, {2s, 200ms});
  StartResult start;
  adapter->start(parse(kInterface + kPeer), start.callback());
  const auto result = start.get();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->kind(), Case::setNetworkSettingsTimeout);
  // The service's late answer finds the wait over.
  auto late = host->takeHeld();
  ASSERT_TRUE(late);
  // The late success is delivered on the main loop, like the service's own answers, after the
  // start has already failed.
  provider->dispatchMain([late] { late(std::nullopt, UniqueFd()); });
  Awaited<std::optional<Secret>> runtime;
  adapter->queryRuntime(runtime.callback());
  const auto text = runtime.get();
  ASSERT_TRUE(text);
  EXPECT_FALSE(*text) << "no engine runs after a failed start";
  // The late answer must neither start an engine nor call the start callback a second time.
  EXPECT_EQ(start.calls.load(), 1);
}

TEST_F(AdapterTest, TheDefinitionsKeysAreHeldWhileTheStartWaitsAndDroppedWhenItEnds) {
  // The settings' bound lies far beyond the test: only the stop ends the start.
  run(FakeHost::Mode::silent, {2s, 600s});
  StartResult start;
  adapter->start(parse(kInterface + kPeer), start.callback());
  ASSERT_TRUE(host->waitHolding());
  Awaited<bool> pending;
  // While the settings wait, the adapter still holds the parsed definition. Once the stop ends the
  // start, it must hold it no longer.
  adapter->queryHoldsDefinition(pending.callback());
  EXPECT_EQ(pending.get(), true) << "the start needs the keys until the engine has them";
  adapter->stop([](std::optional<TunnelAdapterError>) {});
  ASSERT_TRUE(start.get());
  Awaited<bool> ended;
  adapter->queryHoldsDefinition(ended.callback());
  EXPECT_EQ(ended.get(), false);
}

TEST_F(AdapterTest, ADescriptorThatIsNoTunDeviceFailsTheStart) {
  // The pipe passes the settings step but is rejected as no TUN device, giving tunnelDevice.
  run(FakeHost::Mode::pipeDescriptor);
  StartResult start;
  adapter->start(parse(kInterface + kPeer), start.callback());
  const auto result = start.get();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->kind(), Case::tunnelDevice);
}

TEST_F(AdapterTest, StopDuringTheSettingsWaitEndsTheStartFirst) {
  run(FakeHost::Mode::silent, {2s, 30s});
  // The order vector is locked because the callbacks may run on the adapter's thread rather than
  // this one.
  std::mutex mutex;
  std::vector<std::string> order;
  StartResult start;
  adapter->start(parse(kInterface + kPeer),
                 [&, cb = start.callback()](std::optional<TunnelAdapterError> e) {
                   {
                     std::lock_guard lock(mutex);
                     order.push_back("start");
                   }
                   cb(e);
                 });
  ASSERT_TRUE(host->waitHolding());

  StartResult second;
  // A second start while the first is still waiting is refused with invalidState, and the first
  // one stays pending.
  adapter->start(parse(kInterface + kPeer), second.callback());
  const auto refused = second.get();
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ((*refused)->kind(), Case::invalidState);

  Awaited<std::optional<TunnelAdapterError>> stop;
  adapter->stop([&, cb = stop.callback()](std::optional<TunnelAdapterError> e) {
    {
      std::lock_guard lock(mutex);
      order.push_back("stop");
    }
    cb(e);
  });
  const auto stopped = stop.get();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  const auto result = start.get();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->kind(), Case::stopped);
  // The stop must first end the pending start with stopped, and only then report its own success.
  EXPECT_EQ(order, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(AdapterTest, UnresolvableHostFailsBeforeAnySettings) {
  // Resolution fails before any settings are asked. The error text names the host, and nothing
  // reaches the service.
  run(FakeHost::Mode::refuse, {3s, 2s});
  StartResult start;
  adapter->start(parse(kInterface + "[Peer]\nPublicKey = " + K2 +
                       "\nAllowedIPs = 0.0.0.0/0\nEndpoint = harbrix-test.invalid:51820\n"),
                 start.callback());
  const auto result = start.get();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->kind(), Case::dnsResolution);
  EXPECT_NE(std::string((*result)->what()).find("harbrix-test.invalid"), std::string::npos);
  EXPECT_TRUE(host->applied().empty());
}

TEST_F(AdapterTest, ResolvedHostNameGoesOnToTheSettings) {
  // Port 9 with localhost only needs to resolve: the start then proceeds to the service, which
  // refuses it.
  run(FakeHost::Mode::refuse);
  StartResult start;
  adapter->start(parse(kInterface + "[Peer]\nPublicKey = " + K2 +
                       "\nAllowedIPs = 0.0.0.0/0\nEndpoint = localhost:9\n"),
                 start.callback());
  const auto result = start.get();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->kind(), Case::setNetworkSettings) << (*result)->what();
  EXPECT_EQ(host->applied().size(), 1u);
}

TEST_F(AdapterTest, DefinitionWithoutExactlyOnePeerEndpointIsRefused) {
  run(FakeHost::Mode::refuse);
  StartResult start;
  // A peer with no Endpoint line leaves no endpoint, so the definition itself is refused.
  adapter->start(parse(kInterface + "[Peer]\nPublicKey = " + K2 + "\nAllowedIPs = 0.0.0.0/0\n"),
                 start.callback());
  const auto result = start.get();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->kind(), Case::invalidDefinition);
}

TEST_F(AdapterTest, IdleAdapterAnswersEveryOperationOnItsOwnQueue) {
  // An idle adapter still answers: no runtime text, and no error from the rebind or the stop. All
  // three answers come on one thread that is neither the test's nor the main loop's.
  run(FakeHost::Mode::refuse);
  Awaited<std::optional<Secret>> runtime;
  Awaited<std::optional<TunnelAdapterError>> rebind;
  Awaited<std::optional<TunnelAdapterError>> stop;
  adapter->queryRuntime(runtime.callback());
  adapter->bindUpdate(rebind.callback());
  adapter->stop(stop.callback());
  ASSERT_EQ(runtime.future.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(rebind.future.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(stop.future.wait_for(5s), std::future_status::ready);
  const auto [text, runtimeThread] = runtime.future.get();
  const auto [rebindError, rebindThread] = rebind.future.get();
  const auto [stopError, stopThread] = stop.future.get();
  EXPECT_FALSE(text);
  EXPECT_FALSE(rebindError);
  EXPECT_FALSE(stopError);
  EXPECT_NE(runtimeThread, std::this_thread::get_id());
  EXPECT_NE(runtimeThread, mainThread.get_id());
  EXPECT_EQ(runtimeThread, rebindThread);
  EXPECT_EQ(runtimeThread, stopThread);
}

// The path is watched only while the engine runs (the running case needs a
// TUN device: tunnel_adapter_netns_test.cpp).
TEST_F(AdapterTest, AStartThatFailsNeverWatchesThePath) {
  // This replaces the adapter built by run with one that counts path monitors. Since the start
  // fails at the TUN device check and the stop follows, the count must stay at zero.
  run(FakeHost::Mode::pipeDescriptor);
  std::atomic<int> monitorsMade{0};
  adapter = std::make_unique<TunnelAdapter>(
      *provider, AdapterLogHandler{}, TunnelAdapter::Timing{2s, 2s},
      [&](platform::PathMonitorOptions, platform::PathMonitoring::Handler) {
        ++monitorsMade;
        return std::unique_ptr<platform::PathMonitoring>();
      });
  StartResult start;
  adapter->start(parse(kInterface + kPeer), start.callback());
  const auto result = start.get();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->kind(), Case::tunnelDevice);
  Awaited<std::optional<TunnelAdapterError>> stop;
  adapter->stop(stop.callback());
  ASSERT_TRUE(stop.get());
  EXPECT_EQ(monitorsMade.load(), 0);
}

// The provider with its real adapter: the adapter's thread and the main
// loop's hops, end to end up to the service's refusal.
TEST(ProviderWithTheRealAdapter, RefusedSettingsEndTheStartWithCode3AndStopStillCompletes) {
  // Uses the real provider and adapter. startTunnel and stopTunnel are called on the main loop
  // through dispatchMain. A refused settings step surfaces as domain HarbrixVPN, code 3, and the
  // stop must still complete afterwards.
  asio::io_context loop;
  auto guard = asio::make_work_guard(loop);
  FakeHost host(FakeHost::Mode::refuse);
  auto provider = std::make_unique<PacketTunnelProvider>(loop);
  provider->attachHost(&host);
  std::thread mainThread([&] { loop.run(); });

  Awaited<std::optional<PlatformError>> start;
  Awaited<bool> stop;
  provider->dispatchMain([&] {
    provider->startTunnel(testing::textOption("configuration-v1", kInterface + kPeer),
                          start.callback());
  });
  const auto error = start.get();
  ASSERT_TRUE(error && *error);
  EXPECT_EQ((*error)->domain, "HarbrixVPN");
  EXPECT_EQ((*error)->code, 3);
  EXPECT_EQ(host.applied().size(), 1u);
  provider->dispatchMain([&] {
    provider->stopTunnel(platform::NEProviderStopReason::userInitiated,
                         [cb = stop.callback()] { cb(true); });
  });
  EXPECT_TRUE(stop.get());

  // The loop is stopped and joined before the provider is destroyed, so no queued hop runs against
  // a freed provider.
  guard.reset();
  loop.stop();
  mainThread.join();
  provider.reset();
}

TEST(TunnelAdapterError, SaysWhatFailedWithDetailAndCode) {
  // The message is the case's description, then the detail, then the code in parentheses. A case
  // with no detail or code gives the description alone.
  const TunnelAdapterError e(Case::dnsResolution, -2, "vpn.example");
  EXPECT_STREQ(e.what(), "the endpoint's host name could not be resolved: vpn.example (-2)");
  EXPECT_STREQ(TunnelAdapterError(Case::stopped).what(), "the tunnel was stopped while it started");
}

}  // namespace
}  // namespace harbrix
