// The app model's account flows across the real Secret Service and the local
// HTTPS test service; the tunnel, installer and path monitor are fakes.

#include <QSignalSpy>
#include <functional>
#include <string>
#include <utility>

#include "app/mac_app_model.h"
#include "model_fixture.h"
#include "portal/portal_failure.h"

namespace harbrix {
namespace {

using namespace std::chrono_literals;
using platform::NEVPNStatus;
using testing::begin;
using testing::finish;
using testing::kGeneralText;
using testing::kKeychainText;
using testing::run;
using testing::waitUntil;
using Page = MacAppModel::Page;
using Script = PortalTestService::Script;

// The exact text the model shows when createAccount is refused because a setup marker or a stored
// session is present; tests compare it verbatim with error().
constexpr const char* kSetupRefusedText =
    "An earlier setup may have created your account. Use recovery or contact support before "
    "creating another.";

// Converts a failure into the description that error() exposes, so expectations compare strings
// and not failure objects.
std::string text(const PortalFailure& failure) {
  return failure.errorDescription();
}

// One request that the service refuses.
Task<> roundTrip(PortalClient& client) {
  const MacSession none;  // not a temporary inside the co_await (g++ 12)
  // The empty session makes the service refuse the request, and the PortalFailure is swallowed.
  // The task's only effect is that one request has been sent and answered, which later steps use
  // as a barrier for requests still in flight.
  try {
    (void)co_await client.servers(none.clone());
  } catch (const PortalFailure&) {
  }
}

// Adds nothing to KeyringModelFixture, which supplies the vault, the test service, the fake tunnel
// and the model helpers; TEST_F needs a named class.
class MacAppModelKeyringTest : public testing::KeyringModelFixture {};

// Every outcome of the launch-time resume.
TEST_F(MacAppModelKeyringTest, ResumeOutcomes) {
  // arrange runs after the model is made and before start(). signedIn, pending and error are the
  // expected model state once start() has finished. requests is the ordered list of service paths
  // that start() sends.
  struct Case {
    const char* name;
    std::function<void(MacAppModelKeyringTest&)> arrange;
    bool signedIn;
    bool pending;
    std::optional<std::string> error;
    std::vector<std::string> requests;
  };
  // The three requests of a successful resume: the resume itself, then the server list and the
  // unread count of the reload that follows.
  const std::vector<std::string> full = {"/auth/auto/resume", "/servers", "/support/unread-count"};
  const std::vector<Case> cases = {
      {"neither item", [](auto&) {}, false, false, std::nullopt, {}},
      {"marker only", [](auto&) { storeMarker(); }, false, false, std::nullopt, {}},
      {"stored session", [](auto& t) { t.storedAccount(); }, true, false, std::nullopt, full},
      {"unreadable session",
       [](auto&) { CredentialStore::save(Secret("{\"token\":"), MacAppModel::kSessionItem); },
       false,
       true,
       kGeneralText,
       {}},
      {"session the service does not know",
       [](auto& t) {
         // storedAccount writes a valid session and returns it. The copy gets a device key of 48
         // 'f' characters and is stored over it, so the service answers the resume as unauthorized
         // while a session item still exists.
         MacSession unknown = t.storedAccount();
         unknown.deviceKey = Secret(std::string(48, 'f'));
         storeSession(unknown);
       },
       false,
       true,
       text(PortalFailure::unauthorized()),
       {"/auth/auto/resume"}},
      {"the marker cannot be removed",
       [](auto& t) {
         t.storedAccount();
         // vault->failing makes keychain operations on the named item fail. Here the marker cannot
         // be removed after a successful resume, so the session is kept, resumePending stays true
         // and the keychain text is shown.
         t.vault->failing.insert(std::string(MacAppModel::kSetupPendingItem));
       },
       true,
       true,
       kKeychainText,
       {"/auth/auto/resume"}},
      {"tunnel refresh fails",
       [](auto& t) {
         t.storedAccount();
         // The resume itself succeeds and the session is kept, but the fake tunnel's refresh
         // fails. No reload requests follow, and the general text is shown.
         t.tunnel->refreshFails = true;
       },
       true,
       false,
       kGeneralText,
       {"/auth/auto/resume"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets the fixture and destroys its model at the end, so keychain items, requests
    // and fakes do not carry over between cases.
    SetUp();
    // Drops the requests made so far, so paths() holds only what start() sends for this case.
    service.clearRequests();
    makeModel(slowTicker());
    c.arrange(*this);
    // Taken before start() so that the check at the end can prove the resume neither added nor
    // removed the session item.
    const bool stored = item(MacAppModel::kSessionItem).has_value();
    ASSERT_TRUE(run(model->start()));
    EXPECT_TRUE(model->loaded());
    EXPECT_EQ(model->session().has_value(), c.signedIn);
    EXPECT_EQ(model->resumePending(), c.pending);
    EXPECT_EQ(model->error(), c.error);
    EXPECT_EQ(paths(), c.requests);
    // A resume never deletes a stored session, whatever fails.
    EXPECT_EQ(item(MacAppModel::kSessionItem).has_value(), stored);
    destroyModel();
  }
}

TEST_F(MacAppModelKeyringTest, ASignedInResumeStoresTheNewTokenAndListsTheServers) {
  // Keeps the session as stored, so its token and user id can be compared with the ones the resume
  // produces.
  const MacSession stored = storedAccount();
  MacAppModel& m = started();
  ASSERT_TRUE(m.session());
  EXPECT_EQ(m.session()->user.id, stored.user.id);
  // The resume returns a new token that replaces the old one. The next check proves the keychain
  // item decodes to exactly the in-memory session.
  EXPECT_FALSE(m.session()->token.equals(stored.token));
  EXPECT_EQ(MacSession::decode(nlohmann::json::parse(item(MacAppModel::kSessionItem)->view())),
            *m.session());
  // The test service's default list has regions 1, 2 and 3. The selection comes out as the first
  // of these.
  EXPECT_EQ(regionIDs(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(m.selectedServer(), 1);
  EXPECT_EQ(m.selectedRegion()->id, 1);
  // The label is "HRX-" followed by the user's numeric id.
  EXPECT_EQ(m.accountLabel(), "HRX-" + std::to_string(stored.user.id));
  EXPECT_EQ(tunnel->refreshes, 1);
  // The resume body carries only the device id, written as a lower-case UUID without braces.
  EXPECT_EQ(
      service.requests()[0].json(),
      nlohmann::json(
          {{"device_id", stored.deviceID.toString(QUuid::WithoutBraces).toLower().toStdString()}}));
}

TEST_F(MacAppModelKeyringTest, AResumeWithoutNetworkIsRetriedAndThenConnectsAutomatically) {
  storedAccount();
  ConnectionSettings settings;
  settings.autoConnect = true;
  settings.save(store.get());
  // The client gives up on a service that does not answer.
  service.script({.silence = true});
  MacAppModel& m = started();
  EXPECT_TRUE(m.loaded());
  EXPECT_TRUE(m.resumePending());
  EXPECT_EQ(m.session(), std::nullopt);
  EXPECT_EQ(m.error(), text(PortalFailure::transport()));
  // A failed resume makes no connection attempt.
  EXPECT_TRUE(tunnel->connects.empty());

  // The retry reaches a service that answers normally. On success it makes the autoConnect attempt
  // the failed launch skipped, and that attempt's /devices request is sent once.
  ASSERT_TRUE(run(m.retryResume()));
  EXPECT_FALSE(m.resumePending());
  EXPECT_TRUE(m.session());
  EXPECT_EQ(m.error(), std::nullopt);
  ASSERT_EQ(tunnel->connects.size(), 1u);
  EXPECT_TRUE(m.wantsConnection());
  EXPECT_EQ(count("/devices"), 1);

  // Nothing to retry once it succeeded.
  service.clearRequests();
  // The resume is no longer pending, so a retry returns without sending anything.
  ASSERT_TRUE(run(m.retryResume()));
  EXPECT_TRUE(service.requests().empty());
}

// start() twice: one resume and one connection attempt, and the ticker's first
// tick comes only after the attempt has ended.
TEST_F(MacAppModelKeyringTest, StartConnectsAutomaticallyOnceBeforeTheFirstTick) {
  storedAccount();
  ConnectionSettings settings;
  settings.autoConnect = true;
  MacAppModel::Timing timing;
  timing.tick = 1ms;
  MacAppModel& m = makeModel(timing);
  // The settings are applied to the model directly; nothing is saved to the store first.
  m.setSettings(settings);
  // Both start() calls are begun before either ends. The second must share the first's work: one
  // resume and one connection attempt.
  const TaskHandle first = begin(m.start());
  const TaskHandle second = begin(m.start());
  ASSERT_TRUE(finish(first));
  ASSERT_TRUE(finish(second));
  EXPECT_EQ(count("/auth/auto/resume"), 1);
  ASSERT_EQ(tunnel->connects.size(), 1u);
  // The tunnel had been sampled zero times when the connection attempt ran, so the first tick came
  // after the attempt.
  EXPECT_EQ(tunnel->connects[0].samplesBefore, 0);
  EXPECT_TRUE(tunnel->connects[0].extensionReady);
  EXPECT_TRUE(m.wantsConnection());
  EXPECT_EQ(monitors.size(), 1u);
  // The ticker does run once the attempt is over.
  ASSERT_TRUE(waitUntil([&] { return tunnel->samples > 0; }));
}

TEST_F(MacAppModelKeyringTest, AnUpTunnelAtLaunchIsTheWantedConnectionAndIsNotConnectedAgain) {
  storedAccount();
  ConnectionSettings settings;
  settings.autoConnect = true;
  settings.save(store.get());
  makeModel(slowTicker());
  // The tunnel is already up before start(). The launch adopts it as the wanted connection instead
  // of connecting.
  tunnel->setStatus(NEVPNStatus::connected);
  ASSERT_TRUE(run(model->start()));
  EXPECT_TRUE(model->wantsConnection());
  EXPECT_TRUE(tunnel->connects.empty());
  // No connection attempt was made, so no /devices registration was sent.
  EXPECT_EQ(count("/devices"), 0);
}

TEST_F(MacAppModelKeyringTest, CreateAccountStoresTheSessionNamesItAndRemovesTheMarker) {
  MacAppModel& m = started();
  service.clearRequests();
  // The name has surrounding spaces, a newline and capitals. It is sent as "my mac", trimmed and
  // lower-cased.
  ASSERT_TRUE(run(m.createAccount("  My Mac\n")));
  EXPECT_EQ(m.error(), std::nullopt);
  ASSERT_TRUE(m.session());
  EXPECT_EQ(m.session()->user.auto_public_name, "my mac");
  // A fresh account shows no recovery receipt.
  EXPECT_EQ(m.recoveryReceipt(), std::nullopt);
  // The marker is removed only after the session has been stored.
  EXPECT_EQ(item(MacAppModel::kSetupPendingItem), std::nullopt);
  EXPECT_EQ(MacSession::decode(nlohmann::json::parse(item(MacAppModel::kSessionItem)->view())),
            *m.session());
  // The bootstrap comes first, then the naming, then the reload of servers and unread count.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/auth/auto/bootstrap", "/auth/auto/name",
                                               "/servers", "/support/unread-count"}));
  const auto requests = service.requests();
  const auto& bootstrap = requests[0];
  // The device id in the body must equal the X-Device-Id header and the stored session's id.
  EXPECT_EQ(bootstrap.json()["device_id"], bootstrap.header("X-Device-Id"));
  EXPECT_EQ(bootstrap.json()["device_id"],
            m.session()->deviceID.toString(QUuid::WithoutBraces).toLower().toStdString());
  EXPECT_EQ(requests[1].json()["name"], "my mac");
  EXPECT_EQ(regionIDs().size(), 3u);

  // One account per machine.
  service.clearRequests();
  // With a session present, the model refuses locally: no request is sent and the refusal text is
  // shown.
  ASSERT_TRUE(run(m.createAccount("")));
  EXPECT_EQ(m.error(), kSetupRefusedText);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(MacAppModelKeyringTest, ALaunchThatFindsOnlyTheMarkerRefusesANewSetup) {
  // Only the marker is in the keychain. The launch treats it as a possibly created account and
  // shows no error.
  storeMarker();
  MacAppModel& m = started();
  EXPECT_EQ(m.error(), std::nullopt);
  ASSERT_TRUE(run(m.createAccount("")));
  EXPECT_EQ(m.error(), kSetupRefusedText);
  EXPECT_TRUE(service.requests().empty());
  // The refused setup leaves the marker in place.
  EXPECT_TRUE(item(MacAppModel::kSetupPendingItem).has_value());
}

// A refusal by the service means no account was made; any other failure may
// have made one, so the marker stays and a second set-up is refused.
TEST_F(MacAppModelKeyringTest, ASetUpRefusedByTheServiceMayBeTriedAgainOthersMayNot) {
  struct Case {
    int status;
    bool markerRemoved;
  };
  // 400, 404, 422 and 429 remove the marker. 500, 401 and 409 keep it, because an account may
  // exist.
  for (const Case c : {Case{400, true}, Case{404, true}, Case{422, true}, Case{429, true},
                       Case{500, false}, Case{401, false}, Case{409, false}}) {
    SCOPED_TRACE(c.status);
    SetUp();
    MacAppModel& m = started();
    service.clearRequests();
    // The script answers only the bootstrap request, so the second createAccount meets a service
    // that answers normally.
    service.script({.status = c.status, .body = R"({"detail":"no"})"});
    ASSERT_TRUE(run(m.createAccount("")));
    // 401 maps to the unauthorized failure; every other status maps to unavailable with that
    // status.
    const PortalFailure failure =
        c.status == 401 ? PortalFailure::unauthorized() : PortalFailure::unavailable(c.status);
    EXPECT_EQ(m.error(), text(failure));
    EXPECT_EQ(item(MacAppModel::kSetupPendingItem).has_value(), !c.markerRemoved);
    EXPECT_EQ(m.session(), std::nullopt);

    // Once the marker is removed, the second try sends a second bootstrap. While it stays, the
    // retry is refused without a request.
    ASSERT_TRUE(run(m.createAccount("")));
    if (c.markerRemoved) {
      EXPECT_EQ(m.error(), std::nullopt);
      EXPECT_TRUE(m.session());
      EXPECT_EQ(count("/auth/auto/bootstrap"), 2);
    } else {
      EXPECT_EQ(m.error(), kSetupRefusedText);
      EXPECT_EQ(count("/auth/auto/bootstrap"), 1);
    }
    destroyModel();
  }
}

TEST_F(MacAppModelKeyringTest, AForegroundActionCancelsTheBackgroundRefreshWithoutAMessage) {
  storedAccount();
  MacAppModel& m = started();
  service.clearRequests();
  // The silence keeps the background refresh's /servers request open, so the refresh stays in
  // progress.
  service.script({.silence = true});
  const TaskHandle background = begin(m.refreshInBackground());
  // Waits until that request has arrived, so the refresh is truly in flight before the next steps.
  ASSERT_TRUE(waitUntil([&] { return !service.requests().empty(); }));
  EXPECT_TRUE(m.busy());
  EXPECT_TRUE(m.refreshingInBackground());
  // A second becoming-active while the first refresh runs starts none.
  ASSERT_TRUE(run(m.refreshInBackground()));
  EXPECT_FALSE(background.isFinished());

  // The foreground refresh cancels the background one. The background task ends with no error
  // text, and the foreground refresh sends its own two requests.
  ASSERT_TRUE(run(m.refresh()));
  EXPECT_TRUE(background.isFinished());
  EXPECT_EQ(m.error(), std::nullopt);
  EXPECT_FALSE(m.busy());
  EXPECT_FALSE(m.refreshingInBackground());
  // The silenced request, then the foreground refresh's two.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/servers", "/servers", "/support/unread-count"}));
}

TEST_F(MacAppModelKeyringTest, AFailedBackgroundRefreshShowsItsTextUntilTheNextForegroundAction) {
  storedAccount();
  MacAppModel& m = started();
  // Records the error and the background flag at every changed signal, so the order in which they
  // change can be checked.
  std::vector<std::pair<std::optional<std::string>, bool>> seen;
  const auto watching = QObject::connect(
      &m, &MacAppModel::changed, [&] { seen.emplace_back(m.error(), m.refreshingInBackground()); });
  service.script({.silence = true});
  ASSERT_TRUE(run(m.refreshInBackground()));
  EXPECT_EQ(m.error(), text(PortalFailure::transport()));
  // At some signal, the transport text was already set while the background flag was still true.
  // The text is in place before the refresh reports that it has ended.
  EXPECT_TRUE(std::count(seen.begin(), seen.end(),
                         std::pair(std::optional(text(PortalFailure::transport())), true)) > 0);
  QObject::disconnect(watching);
  ASSERT_TRUE(run(m.refresh()));
  EXPECT_EQ(m.error(), std::nullopt);
}

TEST_F(MacAppModelKeyringTest, TheServerListKeepsOnlyUsableVPNServers) {
  // Only 10 and 14 are kept. Missing fields are accepted, but a present server_category must be
  // exactly "vpn", server_type exactly "wireguard" or "amneziawg", and slot_eligible must not be
  // false. The id must be positive. So "WireGuard" (11), "streaming" (12), false (13), ids 0 and
  // -4, no type (15), "openvpn" (16) and "VPN" (17) are all dropped.
  service.setServers(nlohmann::json::parse(R"([
    {"id": 10, "name": "a", "server_type": "wireguard", "server_category": "vpn", "slot_eligible": true},
    {"id": 11, "name": "b", "server_type": "WireGuard"},
    {"id": 12, "name": "c", "server_type": "wireguard", "server_category": "streaming"},
    {"id": 13, "name": "d", "server_type": "amneziawg", "slot_eligible": false},
    {"id": 0, "name": "e", "server_type": "wireguard"},
    {"id": -4, "name": "f", "server_type": "wireguard"},
    {"id": 14, "name": "g", "server_type": "amneziawg"},
    {"id": 15, "name": "h"},
    {"id": 16, "name": "i", "server_type": "openvpn", "server_category": "vpn"},
    {"id": 17, "name": "j", "server_type": "wireguard", "server_category": "VPN"}
  ])"));
  storedAccount();
  started();
  EXPECT_EQ(regionIDs(), (std::vector<std::int64_t>{10, 14}));
}

// The chosen server stays while the tunnel is not down, even when the list
// no longer has it; once down, the next refresh picks the first server.
TEST_F(MacAppModelKeyringTest, TheChosenServerIsKeptWhileConnectedAndRepickedAfterwards) {
  // The stored selection 99 is not in the service's list.
  storedAccount(/*selectedServer=*/99);
  makeModel(slowTicker());
  tunnel->setStatus(NEVPNStatus::connected);
  ASSERT_TRUE(run(model->start()));
  EXPECT_EQ(model->selectedServer(), 99);
  // No listed region matches 99, so no region is resolved even though the selection is kept.
  EXPECT_EQ(model->selectedRegion(), std::nullopt);

  // Disconnecting still counts as not down, so the refresh keeps 99.
  tunnel->setStatus(NEVPNStatus::disconnecting);
  ASSERT_TRUE(run(model->refresh()));
  EXPECT_EQ(model->selectedServer(), 99);

  tunnel->setStatus(NEVPNStatus::disconnected);
  ASSERT_TRUE(run(model->refresh()));
  // Once the tunnel is down, the unlisted 99 is replaced by the first listed server, 1.
  EXPECT_EQ(model->selectedServer(), 1);
  // A listed choice stays.
  service.setServers(nlohmann::json::parse(R"([
    {"id": 2, "name": "b", "server_type": "wireguard"},
    {"id": 1, "name": "a", "server_type": "amneziawg"}])"));
  ASSERT_TRUE(run(model->refresh()));
  EXPECT_EQ(model->selectedServer(), 1);
}

TEST_F(MacAppModelKeyringTest, ANegativeUnreadCountChangesNothing) {
  storedAccount();
  MacAppModel& m = started();
  const auto before = regionIDs();
  // Scripts are used in request order: the first answers /servers with server 8, the second
  // answers the unread count with -1.
  service.script({.body = R"([{"id": 8, "name": "x", "server_type": "wireguard"}])"});
  service.script({.body = R"({"unread": -1})"});
  ASSERT_TRUE(run(m.refresh()));
  // The negative count fails the whole refresh as an invalid response. The server list from the
  // first reply is not applied either, so the refresh is all-or-nothing.
  EXPECT_EQ(m.error(), text(PortalFailure::invalidResponse()));
  EXPECT_EQ(regionIDs(), before);
  EXPECT_EQ(m.unread(), 0);
}

TEST_F(MacAppModelKeyringTest, RecoveryReplacesTheAccountAndShowsTheNewCode) {
  // A second account is created on the service under another device id, so its recovery code can
  // be used from this device.
  const MacSession other =
      testSession(service.createAccount("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
  storedAccount();
  // A session and a marker are both present. Recovery must replace the one and remove the other.
  storeMarker();
  MacAppModel& m = started();
  m.setPage(Page::recovery);
  // The code arrives padded with spaces and a newline, and must be trimmed before it is sent.
  ASSERT_TRUE(run(m.recover(Secret("  " + std::string(other.recoveryCode.view()) + "\n"))));
  EXPECT_EQ(m.error(), std::nullopt);
  ASSERT_TRUE(m.session());
  EXPECT_EQ(m.session()->user.id, other.user.id);
  // The recovered session keeps the other account's user but gets this device's own device id.
  EXPECT_NE(m.session()->deviceID, other.deviceID);
  // The receipt shows the recovery code returned for the recovered account.
  EXPECT_TRUE(testing::holds(m.recoveryReceipt(), other.recoveryCode));
  EXPECT_EQ(m.page(), Page::home);
  EXPECT_EQ(regionIDs().size(), 3u);
  EXPECT_EQ(item(MacAppModel::kSetupPendingItem), std::nullopt);
  EXPECT_EQ(MacSession::decode(nlohmann::json::parse(item(MacAppModel::kSessionItem)->view())),
            *m.session());
  m.setRecoveryReceipt(std::nullopt);
  // Clearing the receipt and calling showRecovery fills it again from the current session's code.
  m.showRecovery();
  EXPECT_TRUE(testing::holds(m.recoveryReceipt(), m.session()->recoveryCode));
}

TEST_F(MacAppModelKeyringTest, NamingSendsTheTrimmedLowerCaseNameAndKeepsTheServicesForm) {
  storedAccount();
  MacAppModel& m = started();
  service.clearRequests();
  // The service replies with a differently cased name. The model keeps the service's form in
  // memory and in the keychain.
  service.script({.body = R"({"name": "Kitchen Mac", "account_reference": "HRX-1"})"});
  ASSERT_TRUE(run(m.updateName("  KITCHEN Mac \n")));
  EXPECT_EQ(service.requests()[0].json()["name"], "kitchen mac");
  EXPECT_EQ(m.session()->user.auto_public_name, "Kitchen Mac");
  EXPECT_EQ(MacSession::decode(nlohmann::json::parse(item(MacAppModel::kSessionItem)->view()))
                .user.auto_public_name,
            "Kitchen Mac");
}

TEST_F(MacAppModelKeyringTest, DeletionWhileConnectedStopsTheTunnelAndAsksAgain) {
  const MacSession stored = storedAccount();
  makeModel(slowTicker());
  tunnel->setStatus(NEVPNStatus::connected);
  ASSERT_TRUE(run(model->start()));
  // The first confirmation with the tunnel up only requests a disconnect. It sends no deletion and
  // keeps the session.
  ASSERT_TRUE(run(model->deleteAccount()));
  EXPECT_EQ(tunnel->disconnects, 1);
  EXPECT_EQ(model->error(), "Wait for the VPN to disconnect, then confirm account deletion again.");
  EXPECT_TRUE(model->session());
  EXPECT_EQ(count("/auth/delete-account"), 0);

  // The tunnel went down: the second confirmation deletes.
  ASSERT_TRUE(run(model->deleteAccount()));
  EXPECT_EQ(model->error(), std::nullopt);
  EXPECT_EQ(model->session(), std::nullopt);
  EXPECT_EQ(count("/auth/delete-account"), 1);
  EXPECT_EQ(service.requests().back().json(), nlohmann::json({{"confirmation", "DELETE"}}));
}

TEST_F(MacAppModelKeyringTest, DeletionOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // scripted in place of the service's
    bool removalFails;
    bool cleared;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"deleted", std::nullopt, false, true, std::nullopt},
      {"deleted false", R"({"deleted": false})", false, false,
       text(PortalFailure::invalidResponse())},
      {"local removal fails", std::nullopt, true, true,
       "Your account was deleted, but its local storage could not be cleared. Restart and "
       "contact support before creating another account."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    storedAccount(/*selectedServer=*/2);
    MacAppModel& m = started();
    m.setPage(Page::settings);
    // The service deletes the account, but removing the session item from the keychain then fails.
    if (c.removalFails) vault->failing.insert(std::string(MacAppModel::kSessionItem));
    if (c.reply) service.script({.body = *c.reply});
    ASSERT_TRUE(run(m.deleteAccount()));
    EXPECT_EQ(m.error(), c.error);
    EXPECT_EQ(m.session().has_value(), !c.cleared);
    // Regions are cleared together with the session, and the page returns home only when the
    // session is cleared.
    EXPECT_EQ(m.regions().empty(), c.cleared);
    EXPECT_EQ(m.page(), c.cleared ? Page::home : Page::settings);
    EXPECT_EQ(m.unread(), 0);
    EXPECT_FALSE(m.ticket().has_value());
    EXPECT_EQ(m.recoveryReceipt(), std::nullopt);
    // The selected server survives deletion in every case.
    EXPECT_EQ(m.selectedServer(), 2);
    // The item remains when the deletion was not accepted, or when its removal failed.
    EXPECT_EQ(item(MacAppModel::kSessionItem).has_value(), !c.cleared || c.removalFails);
    if (c.cleared) {
      // A session left in the keychain blocks a new set-up until a restart.
      service.clearRequests();
      // A leftover session item makes the model refuse a new setup without a bootstrap; after a
      // clean removal the setup proceeds.
      ASSERT_TRUE(run(m.createAccount("")));
      EXPECT_EQ(m.session().has_value(), !c.removalFails);
      EXPECT_EQ(count("/auth/auto/bootstrap"), c.removalFails ? 0 : 1);
    }
    destroyModel();
  }
}

// The ticker samples every tick; the help reload runs only while the help
// page is in front, the account refresh every 30th tick; neither while busy.
TEST_F(MacAppModelKeyringTest, TheTickerReloadsOnlyWhenItsConditionsHold) {
  storedAccount();
  MacAppModel::Timing timing;
  timing.tick = 1ms;
  MacAppModel& m = started(timing);
  // The help page is chosen but the app is in the background, so only the account refresh may run.
  m.setPage(Page::help);
  m.setForeground(false);
  service.clearRequests();
  // Two /servers requests show the ticker's account refresh running, while the help reload sent
  // nothing.
  ASSERT_TRUE(waitUntil([&] { return count("/servers") >= 2; }));
  EXPECT_EQ(count("/support/messages"), 0);

  // Positive control: in front, the help page reloads.
  m.setForeground(true);
  ASSERT_TRUE(waitUntil([&] { return count("/support/messages") >= 1; }));
  EXPECT_EQ(m.error(), std::nullopt);

  // While an operation runs, the ticker samples but reloads nothing.
  tunnel->setStatus(NEVPNStatus::connected);
  // The closed gate holds the disconnect, so the model stays busy until it is opened.
  tunnel->disconnectGate.close();
  const TaskHandle busy = begin(m.disconnectVPN());
  ASSERT_TRUE(waitUntil([&] { return tunnel->disconnectGate.waiting == 1; }));
  // The busy operation cancels the background refresh that was in progress.
  ASSERT_TRUE(waitUntil([&] { return !m.refreshingInBackground(); }));
  // A request of the cancelled refresh may still be on its way to the service.
  const auto client = makeTestClient(service);
  // The round trip lets any request of the cancelled refresh reach the service before the list is
  // cleared.
  ASSERT_TRUE(run(roundTrip(*client)));
  service.clearRequests();
  const int sampled = tunnel->samples;
  // 65 samples span more than two 30-tick refresh points, and none of them sends a request while
  // busy.
  ASSERT_TRUE(waitUntil([&] { return tunnel->samples >= sampled + 65; }));
  EXPECT_TRUE(service.requests().empty());
  tunnel->disconnectGate.open();
  ASSERT_TRUE(finish(busy));
}

}  // namespace
}  // namespace harbrix
