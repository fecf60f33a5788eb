// The app model on its seams without a keychain: the bus address points
// nowhere, so every keychain read or write fails as it does when the Secret
// Service is unreachable. The flows that store a session are in
// mac_app_model_keyring_test.cpp.

#include "app/mac_app_model.h"

#include <stdlib.h>

#include <QSignalSpy>
#include <functional>
#include <string>

#include "app/connection_failure.h"
#include "model_fixture.h"
#include "portal/portal_failure.h"

namespace harbrix {
namespace {

using testing::begin;
using testing::finish;
using testing::flushTasks;
using testing::run;
using testing::waitUntil;
using Page = MacAppModel::Page;
using platform::NEVPNStatus;
using namespace std::chrono_literals;
using testing::kGeneralText;
using testing::kKeychainText;

// One request that the service refuses.
Task<> roundTrip(PortalClient& client) {
  // Not a temporary inside the co_await: g++ 12 destroys such a one twice.
  const MacSession none;
  // The refusal is caught so the task ends normally. Its completion means the service has answered
  // one request, which StopCancels uses as a barrier.
  try {
    (void)co_await client.servers(none.clone());
  } catch (const PortalFailure&) {
  }
}

// Uses the base fixture without a keychain. Every keychain call fails the way it does when the
// Secret Service is unreachable.
class MacAppModelTest : public testing::ModelFixture {
 protected:
  void SetUp() override {
    // The final argument 1 overwrites any inherited bus address. It is set before the base SetUp
    // runs.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/harbrix-bus", 1);
    useKeychain = false;
    ModelFixture::SetUp();
  }
};

TEST(MacAppModelPage, RawValuesBothWays) {
  const std::vector<std::pair<Page, std::string>> pages = {{Page::home, "home"},
                                                           {Page::regions, "regions"},
                                                           {Page::help, "help"},
                                                           {Page::settings, "settings"},
                                                           {Page::recovery, "recovery"}};
  // Each page must map to its raw string and back again.
  for (const auto& [page, raw] : pages) {
    EXPECT_EQ(MacAppModel::rawValue(page), raw);
    EXPECT_EQ(MacAppModel::pageFromRaw(raw), page) << raw;
  }
  // Only exact matches are accepted: a capital letter, a trailing space, a singular form or an
  // unknown word all give nullopt.
  for (const char* other : {"", "Home", "home ", "region", "menu"}) {
    EXPECT_EQ(MacAppModel::pageFromRaw(other), std::nullopt) << other;
  }
}

TEST_F(MacAppModelTest, ConstructionGivesTheInitialStateAndStartsNothing) {
  // An unreadable stored value gives the defaults and is not written back.
  store->setData("connection-settings-v1", "not json");
  MacAppModel& m = makeModel();
  EXPECT_EQ(m.page(), Page::home);
  EXPECT_EQ(m.session(), std::nullopt);
  EXPECT_TRUE(m.regions().empty());
  EXPECT_FALSE(m.ticket().has_value());
  EXPECT_EQ(m.unread(), 0);
  EXPECT_FALSE(m.busy());
  EXPECT_FALSE(m.refreshingInBackground());
  EXPECT_EQ(m.error(), std::nullopt);
  EXPECT_EQ(m.recoveryReceipt(), std::nullopt);
  EXPECT_EQ(m.selectedServer(), std::nullopt);
  EXPECT_FALSE(m.loaded());
  EXPECT_FALSE(m.resumePending());
  EXPECT_TRUE(m.foreground());
  EXPECT_FALSE(m.connecting());
  EXPECT_FALSE(m.wantsConnection());
  EXPECT_FALSE(m.supportImagesEnabled());
  EXPECT_EQ(m.settings(), ConnectionSettings{});
  EXPECT_EQ(m.accountLabel(), "");
  EXPECT_EQ(m.selectedRegion(), std::nullopt);

  // Runs any queued tasks first, so a request, monitor or tunnel call that construction had
  // scheduled would show up.
  flushTasks();
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(monitors.empty());
  EXPECT_EQ(tunnel->refreshes + tunnel->samples, 0);
  // The unreadable value is left as it was; the defaults are not written over it.
  EXPECT_EQ(store->data("connection-settings-v1"), QByteArray("not json"));
}

TEST_F(MacAppModelTest, SettingsAreSavedOnEveryChangeAndRestoredByANewModel) {
  MacAppModel& m = makeModel();
  QSignalSpy changed(&m, &MacAppModel::changed);
  ConnectionSettings settings = m.settings();
  settings.transport = ConnectionSettings::Transport::awg;
  settings.dns = ConnectionSettings::DNS::quad9;
  m.setSettings(settings);
  // Each setSettings emits exactly one changed signal and saves at once.
  EXPECT_EQ(changed.count(), 1);
  // The stored JSON is exactly the settings' own encoding.
  EXPECT_EQ(nlohmann::json::parse(store->data("connection-settings-v1")->toStdString()),
            settings.encode());

  settings.autoConnect = true;
  settings.dnsLeakProtection = false;
  m.setSettings(settings);
  EXPECT_EQ(ConnectionSettings::load(store.get()), settings);

  // A new model reads the settings back from the same store.
  destroyModel();
  EXPECT_EQ(makeModel().settings(), settings);
}

TEST_F(MacAppModelTest, ChangesOfTheTunnelAndTheInstallerAreTheModelsChanges) {
  MacAppModel& m = makeModel();
  QSignalSpy changed(&m, &MacAppModel::changed);
  // A tunnel status change, an installer state change and a page change each raise the count by
  // exactly one.
  tunnel->setStatus(NEVPNStatus::connecting);
  EXPECT_EQ(changed.count(), 1);
  installer->setState(ExtensionStatus::activating());
  EXPECT_EQ(changed.count(), 2);
  m.setPage(Page::settings);
  EXPECT_EQ(changed.count(), 3);
  EXPECT_EQ(m.page(), Page::settings);
}

// One failure of each kind the wrapper tells apart, each with its one text.
TEST_F(MacAppModelTest, EachKindOfFailureShowsItsText) {
  // arrange sets up the fake tunnel before act runs against the model. text is the expected
  // error().
  struct Case {
    const char* name;
    std::function<void(testing::FakeTunnel&)> arrange;
    std::function<Task<>(MacAppModel&)> act;
    std::string text;
  };
  // "too-short" has 9 characters, below the 24 needed, so it is refused locally as an invalid
  // request. start() fails on the unreachable keychain.
  const std::vector<Case> cases = {
      {"service failure", [](auto&) {},
       [](MacAppModel& m) { return m.recover(Secret("too-short")); },
       PortalFailure::invalidRequest().errorDescription()},
      {"connection failure",
       [](testing::FakeTunnel& t) {
         t.setStatus(NEVPNStatus::connected);
         t.statusAfterDisconnect = NEVPNStatus::disconnecting;
       },
       [](MacAppModel& m) { return m.disconnectVPN(); },
       ConnectionFailure::disconnectTimeout().errorDescription()},
      {"other failure", [](testing::FakeTunnel& t) { t.disconnectFails = true; },
       [](MacAppModel& m) { return m.disconnectVPN(); }, kGeneralText},
      {"keychain failure", [](auto&) {}, [](MacAppModel& m) { return m.start(); }, kKeychainText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MacAppModel::Timing timing;
    // A zero limit makes a disconnect that stays disconnecting time out at its first check.
    timing.disconnectLimit = 0ms;
    timing.disconnectPoll = 1ms;
    MacAppModel& m = makeModel(timing);
    c.arrange(*tunnel);
    ASSERT_TRUE(run(c.act(m)));
    EXPECT_EQ(m.error(), c.text);
    EXPECT_FALSE(m.busy());
    EXPECT_FALSE(m.refreshingInBackground());
    destroyModel();
  }
}

// Naming needs an account: without one it is an unauthorized failure, which
// drops the wanted connection and takes an up tunnel down before the text.
TEST_F(MacAppModelTest, UnauthorizedTakesAnUpTunnelDownAndWaitsForItBeforeTheText) {
  const std::string unauthorized = PortalFailure::unauthorized().errorDescription();
  for (const NEVPNStatus status : {NEVPNStatus::connected, NEVPNStatus::disconnected}) {
    SCOPED_TRACE(static_cast<int>(status));
    MacAppModel::Timing timing;
    // A one-hour tick keeps the ticker from acting during the test.
    timing.tick = 1h;
    MacAppModel& m = makeModel(timing);
    tunnel->setStatus(status);
    // The launch takes an up tunnel as the wanted connection.
    ASSERT_TRUE(run(m.start()));
    EXPECT_EQ(m.wantsConnection(), status == NEVPNStatus::connected);

    // The closed gate holds any disconnect, so the state before the text appears can be inspected.
    tunnel->disconnectGate.close();
    const TaskHandle naming = begin(m.updateName("Name"));
    if (status == NEVPNStatus::connected) {
      // While the take-down is held, the wanted connection is already dropped and the model is
      // busy, but the text is not shown yet.
      ASSERT_TRUE(waitUntil([&] { return tunnel->disconnectGate.waiting == 1; }));
      EXPECT_FALSE(m.wantsConnection());
      EXPECT_TRUE(m.busy());
      EXPECT_EQ(m.error(), std::nullopt);
      tunnel->disconnectGate.open();
    }
    ASSERT_TRUE(finish(naming));
    // Only an up tunnel is taken down. In both cases the unauthorized text follows.
    EXPECT_EQ(tunnel->disconnects, status == NEVPNStatus::connected ? 1 : 0);
    EXPECT_EQ(m.error(), unauthorized);
    EXPECT_FALSE(m.busy());
    EXPECT_FALSE(m.wantsConnection());
    destroyModel();
  }
}

TEST_F(MacAppModelTest, ASecondActionWhileOneRunsDoesNothing) {
  MacAppModel& m = makeModel();
  tunnel->setStatus(NEVPNStatus::connected);
  tunnel->disconnectGate.close();
  const TaskHandle first = begin(m.disconnectVPN());
  ASSERT_TRUE(waitUntil([&] { return tunnel->disconnectGate.waiting == 1; }));
  ASSERT_TRUE(m.busy());

  // Each of these returns at once and changes nothing. The recover call would otherwise show the
  // invalid-request text, as the last check proves.
  ASSERT_TRUE(run(m.recover(Secret("too-short"))));
  ASSERT_TRUE(run(m.updateName("name")));
  ASSERT_TRUE(run(m.retryResume()));
  EXPECT_EQ(m.error(), std::nullopt);
  EXPECT_TRUE(m.busy());
  EXPECT_FALSE(m.refreshingInBackground());
  // Only the first action's disconnect was requested.
  EXPECT_EQ(tunnel->disconnects, 1);

  tunnel->disconnectGate.open();
  ASSERT_TRUE(finish(first));
  EXPECT_EQ(m.error(), std::nullopt);
  EXPECT_FALSE(m.busy());
  // The same action once the first has ended runs.
  ASSERT_TRUE(run(m.recover(Secret("too-short"))));
  EXPECT_EQ(m.error(), PortalFailure::invalidRequest().errorDescription());
}

// Trimmed before it is measured and sent; 24 to 128 characters are sent (the
// service knows none of them: its 404 is shown).
TEST_F(MacAppModelTest, RecoveryCodesAreTrimmedAndMeasuredBeforeAnythingIsSent) {
  struct Case {
    std::size_t length;
    bool sent;
  };
  MacAppModel& m = makeModel();
  // 23 and 129 are rejected, while 24 and 128, the bounds, are sent.
  for (const Case c : {Case{23, false}, Case{24, true}, Case{128, true}, Case{129, false}}) {
    SCOPED_TRACE(c.length);
    service.clearRequests();
    const std::string code(c.length, 'K');
    // The padding adds 3 characters. 128 + 3 = 131 would exceed the limit, so the 128 case being
    // sent proves the code is trimmed before it is measured.
    ASSERT_TRUE(run(m.recover(Secret(" \t" + code + "\n"))));
    if (c.sent) {
      ASSERT_EQ(paths(), std::vector<std::string>{"/auth/auto/recover"});
      EXPECT_EQ(service.requests()[0].json()["recovery_code"], code);
      // The service knows no such code and answers 404, which is what is shown.
      EXPECT_EQ(m.error(), PortalFailure::unavailable(404).errorDescription());
    } else {
      EXPECT_TRUE(service.requests().empty());
      EXPECT_EQ(m.error(), PortalFailure::invalidRequest().errorDescription());
    }
    EXPECT_EQ(m.session(), std::nullopt);
  }
}

TEST_F(MacAppModelTest, RecoveryWhileTheTunnelIsNotDownSendsNothing) {
  MacAppModel& m = makeModel();
  const std::string code(32, 'Q');
  // Every status other than disconnected is refused locally with the same text.
  for (const NEVPNStatus status : {NEVPNStatus::connected, NEVPNStatus::connecting,
                                   NEVPNStatus::reasserting, NEVPNStatus::disconnecting}) {
    tunnel->setStatus(status);
    ASSERT_TRUE(run(m.recover(Secret(code))));
    EXPECT_EQ(m.error(), "Disconnect before restoring another account.");
  }
  EXPECT_TRUE(service.requests().empty());
  tunnel->setStatus(NEVPNStatus::disconnected);
  // Once the tunnel is down, the same code is sent.
  ASSERT_TRUE(run(m.recover(Secret(code))));
  EXPECT_EQ(paths(), std::vector<std::string>{"/auth/auto/recover"});
}

// A launch whose resume fails still finishes loading and starts the monitor
// and the ticker; a second start() does nothing.
TEST_F(MacAppModelTest, StartRunsOnceAndGoesOnAfterAFailedResume) {
  MacAppModel::Timing timing;
  timing.tick = 1ms;
  MacAppModel& m = makeModel(timing);
  // Both start() calls are begun before either ends. They must share one launch and one monitor.
  const TaskHandle first = begin(m.start());
  const TaskHandle second = begin(m.start());
  ASSERT_TRUE(finish(first));
  ASSERT_TRUE(finish(second));
  EXPECT_TRUE(m.loaded());
  EXPECT_TRUE(m.resumePending());
  EXPECT_EQ(m.session(), std::nullopt);
  // The resume fails on the unreachable keychain, yet the launch finishes loading.
  EXPECT_EQ(m.error(), kKeychainText);
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0]->starts, 1);
  // At a 1 ms tick, 35 samples pass beyond the 30th tick, where an account refresh would come due.
  ASSERT_TRUE(waitUntil([&] { return tunnel->samples >= 35; }));
  // Without an account neither reload runs.
  EXPECT_TRUE(service.requests().empty());
  // A later start() returns without creating a second monitor.
  ASSERT_TRUE(run(m.start()));
  EXPECT_EQ(monitors.size(), 1u);
}

TEST_F(MacAppModelTest, StopCancelsTheTasksAndLeavesTheTunnelUp) {
  MacAppModel::Timing timing;
  timing.tick = 1ms;
  MacAppModel& m = makeModel(timing);
  // The tunnel is up before start(), so the launch adopts it as the wanted connection.
  tunnel->setStatus(NEVPNStatus::connected);
  ASSERT_TRUE(run(m.start()));
  EXPECT_TRUE(m.wantsConnection());
  // Positive control: the ticker samples.
  ASSERT_TRUE(waitUntil([&] { return tunnel->samples >= 3; }));

  // stop() cancels the tasks. The flush lets the cancellations take effect before the sample count
  // is read.
  m.stop();
  flushTasks();
  const int sampled = tunnel->samples;
  // A round trip to the service takes many ticks of a ticker that still ran.
  const auto client = makeTestClient(service);
  // The round trip lasts many ticks. An unchanged sample count afterwards proves the ticker has
  // stopped.
  ASSERT_TRUE(run(roundTrip(*client)));
  EXPECT_EQ(tunnel->samples, sampled);
  // Stopping drops the wanted connection but sends no disconnect, so the tunnel stays connected.
  EXPECT_FALSE(m.wantsConnection());
  EXPECT_EQ(monitors[0]->stops, 1);
  EXPECT_EQ(tunnel->disconnects, 0);
  EXPECT_EQ(tunnel->status(), NEVPNStatus::connected);
}

}  // namespace
}  // namespace harbrix
