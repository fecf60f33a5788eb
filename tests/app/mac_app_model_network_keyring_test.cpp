// The reconnect after a network change: path reports played through the fake
// path monitor (or handed to the model directly), a fake tunnel, the real
// service and keychain (the reconnect's attempt stores the session).

#include <string>
#include <vector>

#include "app/connection_failure.h"
#include "app/mac_app_model.h"
#include "model_fixture.h"

namespace harbrix {
namespace {

using namespace std::chrono_literals;
using platform::InterfaceType;
using platform::NEVPNStatus;
using platform::PathReport;
using testing::begin;
using testing::finish;
using testing::flushTasks;
using testing::run;
using testing::waitUntil;

TEST(MacAppModelNetworkSignature, UsableFlagThenSortedPhysicalInterfaces) {
  const std::vector<std::pair<PathReport, std::string>> cases = {
      {{true, {{"en5", InterfaceType::wired}, {"en0", InterfaceType::wifi}}}, "true:en0,en5"},
      {{true, {{"en0", InterfaceType::wifi}}}, "true:en0"},
      {{false, {}}, "false:"},
      {{true,
        {{"lo", InterfaceType::loopback},
         {"wwan0", InterfaceType::cellular},
         {"tun0", InterfaceType::other},
         {"eth0", InterfaceType::wired}}},
       "true:eth0,wwan0"},
      {{false, {{"wlan0", InterfaceType::wifi}}}, "false:wlan0"},
  };
  for (const auto& [report, signature] : cases) {
    EXPECT_EQ(MacAppModel::networkSignature(report), signature);
  }
}

class MacAppModelNetworkTest : public testing::KeyringModelFixture {
 protected:
  static PathReport path(bool usable, std::vector<std::string> wired) {
    PathReport report{usable, {}};
    for (auto& name : wired) report.interfaces.push_back({std::move(name), InterfaceType::wired});
    return report;
  }

  // Connected through a press, with the first report recorded.
  MacAppModel& connected(MacAppModel::Timing timing = quick()) {
    storedAccount(1);
    MacAppModel& m = started(timing);
    EXPECT_TRUE(run(m.toggleVPN()));
    EXPECT_EQ(tunnel->connects.size(), 1u);
    EXPECT_EQ(monitors.size(), 1u);
    m.networkChanged("true:eth0", true);
    return m;
  }
  static MacAppModel::Timing quick() {
    MacAppModel::Timing timing = slowTicker();
    timing.reconnectDelay = 1ms;
    timing.reconnectBusyPoll = 1ms;
    timing.disconnectPoll = 1ms;
    timing.disconnectLimit = 30ms;
    return timing;
  }
  // Until a reconnect has connected again, and every operation has ended.
  bool reconnected(std::size_t connects) {
    const bool done = waitUntil([&] {
      return tunnel->connects.size() >= connects && !model->busy() && !model->connecting();
    });
    flushTasks();
    return done;
  }
};

TEST_F(MacAppModelNetworkTest, AChangedSignatureTakesTheTunnelDownAndConnectsAgain) {
  storedAccount(1);
  MacAppModel& m = started(quick());
  ASSERT_TRUE(run(m.toggleVPN()));
  ASSERT_EQ(monitors.size(), 1u);
  ASSERT_EQ(monitors[0]->starts, 1);
  // The first report only records; the same signature again does nothing;
  // then a move to another interface reconnects once.
  monitors[0]->handler(path(true, {"eth0"}));
  monitors[0]->handler(path(true, {"eth0"}));
  monitors[0]->handler(path(true, {"eth1", "eth0"}));
  ASSERT_TRUE(reconnected(2));
  EXPECT_EQ(tunnel->disconnects, 1);
  EXPECT_EQ(tunnel->connects.size(), 2u);
  EXPECT_TRUE(m.wantsConnection());
  EXPECT_EQ(m.error(), std::nullopt);

  // Loss drops the pending reconnect; the return starts one.
  m.networkChanged("true:eth2", true);
  m.networkChanged("false:", false);
  m.networkChanged("true:eth0", true);
  ASSERT_TRUE(reconnected(3));
  EXPECT_EQ(tunnel->disconnects, 2);
  EXPECT_EQ(tunnel->connects.size(), 3u);

  // stop() cancels the monitor.
  m.stop();
  EXPECT_EQ(monitors[0]->stops, 1);
}

// A reconnect given up during its wait does nothing; a later change (the
// positive control, with the same wait) does its one reconnect.
TEST_F(MacAppModelNetworkTest, AReconnectIsGivenUpByANewerChangeTheSettingOrADisconnect) {
  MacAppModel& m = connected();
  // Two changes in a row: one reconnect, for the later one.
  m.networkChanged("true:eth1", true);
  m.networkChanged("true:eth2", true);
  ASSERT_TRUE(reconnected(2));
  EXPECT_EQ(tunnel->disconnects, 1);

  // The setting switched off during the wait; then on again and a change.
  ConnectionSettings settings = m.settings();
  m.networkChanged("true:eth3", true);
  settings.reconnectOnNetworkChange = false;
  m.setSettings(settings);
  // Off: a change is only recorded.
  m.networkChanged("true:eth4", true);
  settings.reconnectOnNetworkChange = true;
  m.setSettings(settings);
  m.networkChanged("true:eth5", true);
  ASSERT_TRUE(reconnected(3));
  EXPECT_EQ(tunnel->disconnects, 2);
  EXPECT_EQ(tunnel->connects.size(), 3u);

  // A disconnect during the wait: it waits for the reconnect's end, and only
  // its own stop request goes out.
  m.networkChanged("true:eth6", true);
  ASSERT_TRUE(run(m.toggleVPN()));
  flushTasks();
  EXPECT_EQ(tunnel->disconnects, 3);
  EXPECT_EQ(tunnel->connects.size(), 3u);
  EXPECT_FALSE(m.wantsConnection());
  // Not wanted: changes are only recorded.
  m.networkChanged("true:eth7", true);
  flushTasks();
  EXPECT_EQ(tunnel->disconnects, 3);
}

// While another operation works the reconnect waits; it goes on afterwards.
TEST_F(MacAppModelNetworkTest, TheReconnectWaitsWhileBusy) {
  MacAppModel& m = connected();
  // An attempt held at its tunnel refresh keeps the model busy.
  tunnel->setStatus(NEVPNStatus::disconnected);
  tunnel->refreshGate.close();
  const TaskHandle attempt = begin(m.toggleVPN());
  ASSERT_TRUE(waitUntil([&] { return tunnel->refreshGate.waiting == 1; }));
  m.networkChanged("true:eth1", true);
  // The attempt comes first, then the reconnect's take-down and attempt. Had
  // the reconnect not waited, the wrapper would have refused its take-down
  // and nothing would follow the attempt's connect.
  tunnel->refreshGate.open();
  ASSERT_TRUE(finish(attempt));
  ASSERT_TRUE(reconnected(3));
  EXPECT_EQ(tunnel->connects.size(), 3u);
  EXPECT_EQ(tunnel->disconnects, 1);
  EXPECT_TRUE(m.wantsConnection());
}

TEST_F(MacAppModelNetworkTest, TheTakeDownSkipsADownTunnelAndIsBounded) {
  MacAppModel& m = connected();
  // Already down: no stop request, the attempt follows at once.
  tunnel->setStatus(NEVPNStatus::disconnected);
  m.networkChanged("true:eth1", true);
  ASSERT_TRUE(reconnected(2));
  EXPECT_EQ(tunnel->disconnects, 0);

  // Still not down at the bound: the time-out text, no attempt, still wanted.
  tunnel->statusAfterDisconnect = NEVPNStatus::disconnecting;
  m.networkChanged("true:eth2", true);
  ASSERT_TRUE(waitUntil([&] { return m.error().has_value(); }));
  flushTasks();
  EXPECT_EQ(m.error(), ConnectionFailure::disconnectTimeout().errorDescription());
  EXPECT_EQ(tunnel->disconnects, 1);
  EXPECT_EQ(tunnel->connects.size(), 2u);
  EXPECT_TRUE(m.wantsConnection());
}

}  // namespace
}  // namespace harbrix
