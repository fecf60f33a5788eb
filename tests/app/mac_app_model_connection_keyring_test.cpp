// The connection flows of the app model: the attempt with its requests and
// guards, the disconnect with its bound, the server choice and the removal of
// the VPN set-up. The service and the keychain are real (an attempt stores the
// chosen server in the session); the tunnel and the installer are fakes.

#include <functional>
#include <string>
#include <vector>

#include "app/connection_failure.h"
#include "app/mac_app_model.h"
#include "model_fixture.h"
#include "portal/portal_failure.h"

namespace harbrix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::NEVPNStatus;
using testing::begin;
using testing::finish;
using testing::kGeneralText;
using testing::run;
using testing::waitUntil;
using Page = MacAppModel::Page;
using Script = PortalTestService::Script;

std::string text(const PortalFailure& failure) {
  return failure.errorDescription();
}
std::string text(const ConnectionFailure& failure) {
  return failure.errorDescription();
}

// A configuration whose address tells the texts apart.
std::string configuration(int host) {
  return "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = "
         "10.66.0." +
         std::to_string(host) +
         "/32\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
         "AllowedIPs = 0.0.0.0/0\nEndpoint = 127.0.0.1:51820\n";
}

Script reply(const json& body) {
  return Script{.body = body.dump()};
}

class MacAppModelConnectionTest : public testing::KeyringModelFixture {
 protected:
  // A started model with an account whose chosen server is 1 ("amneziawg").
  MacAppModel& ready(MacAppModel::Timing timing = slowTicker()) {
    storedAccount(1);
    MacAppModel& m = started(timing);
    EXPECT_EQ(m.selectedServer(), 1);
    service.clearRequests();
    return m;
  }
  bool usesAddress(std::size_t connect, int host) const {
    return tunnel->connects.size() > connect &&
           tunnel->connects[connect].configuration.find("10.66.0." + std::to_string(host) +
                                                        "/32") != std::string::npos;
  }
  // Configuration downloads for `server`, whatever the device.
  int configurations(std::int64_t server) const {
    int n = 0;
    for (const std::string& path : paths()) {
      n += path.starts_with("/devices/") && path.ends_with("/config/" + std::to_string(server));
    }
    return n;
  }
  void setTransport(ConnectionSettings::Transport transport) {
    ConnectionSettings settings = model->settings();
    settings.transport = transport;
    model->setSettings(settings);
  }
};

// The requests of an attempt and what it does with the replies.
TEST_F(MacAppModelConnectionTest, AnAttemptRegistersSwitchesWhenNeededAndStartsTheReplysText) {
  struct Case {
    const char* name;
    std::vector<Script> replies;  // device, then switch and configuration
    std::vector<std::string> paths;
    int host;  // the address of the text started; 0: none
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"active server matches: no switch",
       {reply({{"id", 7}, {"label", "Mac"}, {"active_server_id", 1}}),
        reply({{"config_text", configuration(3)}})},
       {"/devices", "/devices/7/config/1"},
       3,
       std::nullopt},
      {"no active server: switch first",
       {reply({{"id", 7}, {"label", "Mac"}}), reply({{"status", "switched"}}),
        reply({{"config_text", configuration(4)}})},
       {"/devices", "/devices/7/switch-server", "/devices/7/config/1"},
       4,
       std::nullopt},
      {"another active server: switch first",
       {reply({{"id", 7}, {"label", "Mac"}, {"active_server_id", 2}}),
        reply({{"status", "switched"}}), reply({{"config_text", configuration(5)}})},
       {"/devices", "/devices/7/switch-server", "/devices/7/config/1"},
       5,
       std::nullopt},
      {"config_text wins over config",
       {reply({{"id", 7}, {"label", "Mac"}, {"active_server_id", 1}}),
        reply({{"config", configuration(6)}, {"config_text", configuration(7)}})},
       {"/devices", "/devices/7/config/1"},
       7,
       std::nullopt},
      {"config alone",
       {reply({{"id", 7}, {"label", "Mac"}, {"active_server_id", 1}}),
        reply({{"config", configuration(8)}})},
       {"/devices", "/devices/7/config/1"},
       8,
       std::nullopt},
      {"neither text",
       {reply({{"id", 7}, {"label", "Mac"}, {"active_server_id", 1}}), reply({{"status", "ok"}})},
       {"/devices", "/devices/7/config/1"},
       0,
       text(PortalFailure::invalidResponse())},
      {"device id below 1",
       {reply({{"id", 0}, {"label", "Mac"}, {"active_server_id", 1}})},
       {"/devices"},
       0,
       text(PortalFailure::invalidResponse())},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    destroyModel();
    MacAppModel& m = ready();
    for (const Script& script : test.replies) service.script(script);
    ASSERT_TRUE(run(m.toggleVPN()));
    EXPECT_EQ(paths(), test.paths);
    EXPECT_EQ(m.error(), test.error);
    EXPECT_FALSE(m.connecting());
    EXPECT_EQ(m.wantsConnection(), !test.error);
    if (!test.host) {
      EXPECT_TRUE(tunnel->connects.empty());
      continue;
    }
    ASSERT_EQ(tunnel->connects.size(), 1u);
    EXPECT_TRUE(usesAddress(0, test.host));
    // Rewritten for the settings before the start.
    EXPECT_NE(tunnel->connects[0].configuration.find("PersistentKeepalive = 25"),
              std::string::npos);
    EXPECT_TRUE(tunnel->connects[0].extensionReady);
    const auto requests = service.requests();
    EXPECT_EQ(requests[0].json(), json({{"label", "Mac"}, {"initial_server_id", 1}}));
    if (test.paths.size() == 3) {
      EXPECT_EQ(requests[1].json(), json({{"server_id", 1}}));
    }
    // The session stored with the server it connected to.
    const auto stored = item(MacAppModel::kSessionItem);
    ASSERT_TRUE(stored);
    EXPECT_EQ(json::parse(stored->view()).value("selectedServer", json()), 1);
  }
}

// What an attempt checks before it sends anything.
TEST_F(MacAppModelConnectionTest, GuardsEndAnAttemptBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<void(MacAppModel&)> arrange;
    std::optional<std::string> error;
    bool wanted;
  };
  const auto status = [this](NEVPNStatus s) {
    return [this, s](MacAppModel&) { tunnel->setStatus(s); };
  };
  const std::vector<Case> cases = {
      {"already connected", status(NEVPNStatus::connected), std::nullopt, true},
      {"already connecting", status(NEVPNStatus::connecting), std::nullopt, true},
      {"already reasserting", status(NEVPNStatus::reasserting), std::nullopt, true},
      {"the protocol does not suit the server",
       [this](MacAppModel&) { setTransport(ConnectionSettings::Transport::wg); },
       text(ConnectionFailure::protocolUnavailable()), false},
      {"no server listed",
       [this](MacAppModel& m) {
         service.setServers(json::array());
         EXPECT_TRUE(run(m.refresh()));
         EXPECT_EQ(m.selectedServer(), std::nullopt);
       },
       text(PortalFailure::invalidRequest()), false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    destroyModel();
    MacAppModel& m = ready();
    test.arrange(m);
    service.clearRequests();
    // Pressed while down it connects; while up it would disconnect.
    ASSERT_TRUE(run(m.connectVPN()));
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(tunnel->connects.empty());
    EXPECT_EQ(m.error(), test.error);
    EXPECT_EQ(m.wantsConnection(), test.wanted);
    EXPECT_FALSE(m.connecting());
  }
  // A chosen server that is not in the list: kept while the tunnel was up.
  destroyModel();
  storedAccount(99);
  makeModel(slowTicker());
  tunnel->setStatus(NEVPNStatus::connected);
  ASSERT_TRUE(run(model->start()));
  tunnel->setStatus(NEVPNStatus::disconnected);
  service.clearRequests();
  ASSERT_TRUE(run(model->toggleVPN()));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(model->error(), text(PortalFailure::invalidRequest()));
  EXPECT_FALSE(model->wantsConnection());
}

// While an attempt runs or another operation works, connecting does nothing.
TEST_F(MacAppModelConnectionTest, ASecondAttemptOrAnAttemptWhileBusyDoesNothing) {
  MacAppModel& m = ready();
  installer->setState(ExtensionStatus::activating());
  const TaskHandle first = begin(m.toggleVPN());
  ASSERT_TRUE(waitUntil([&] { return installer->activations == 1; }));
  ASSERT_TRUE(run(m.connectVPN()));
  EXPECT_TRUE(m.connecting());
  EXPECT_EQ(installer->activations, 1);
  installer->setState(ExtensionStatus::ready());
  ASSERT_TRUE(finish(first));
  EXPECT_EQ(tunnel->connects.size(), 1u);  // the first one's

  // Busy with an account refresh whose reply is held.
  tunnel->setStatus(NEVPNStatus::disconnected);
  service.script({.held = true});
  const TaskHandle refreshing = begin(m.refresh());
  ASSERT_TRUE(waitUntil([&] { return m.busy(); }));
  ASSERT_TRUE(run(m.connectVPN()));
  EXPECT_FALSE(m.connecting());
  EXPECT_EQ(m.error(), std::nullopt);
  service.release();
  ASSERT_TRUE(finish(refreshing));
  EXPECT_EQ(tunnel->connects.size(), 1u);
  EXPECT_EQ(count("/devices"), 1);
}

// A disconnect while an attempt waits ends it without a text; the press that
// disconnects may come while the tunnel is still down.
TEST_F(MacAppModelConnectionTest, ADisconnectDuringTheAttemptsWaitsEndsItSilently) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<bool()> waiting;
    bool held = false;  // a reply the service holds
  };
  const std::vector<Case> cases = {
      {"installer wait", [this] { installer->setState(ExtensionStatus::activating()); },
       [this] { return installer->activations == 1; }},
      {"device request", [this] { service.script({.held = true}); },
       [this] { return count("/devices") == 1; }, true},
      {"configuration request",
       [this] {
         service.script(reply({{"id", 7}, {"label", "Mac"}, {"active_server_id", 1}}));
         service.script({.held = true});
       },
       [this] { return count("/devices/7/config/1") == 1; }, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    destroyModel();
    MacAppModel& m = ready();
    test.arrange();
    const TaskHandle attempt = begin(m.toggleVPN());
    ASSERT_TRUE(waitUntil(test.waiting));
    EXPECT_TRUE(m.connecting());
    ASSERT_TRUE(run(m.toggleVPN()));
    ASSERT_TRUE(finish(attempt));
    if (test.held) service.release();
    EXPECT_FALSE(m.connecting());
    EXPECT_FALSE(m.wantsConnection());
    EXPECT_EQ(m.error(), std::nullopt);
    EXPECT_TRUE(tunnel->connects.empty());
    EXPECT_EQ(tunnel->disconnects, 1);
  }
}

// A protocol switched while the configuration downloads fails the attempt
// after the download.
TEST_F(MacAppModelConnectionTest, AProtocolChangeDuringTheDownloadsFailsTheAttempt) {
  MacAppModel& m = ready();
  service.script(reply({{"id", 7}, {"label", "Mac"}, {"active_server_id", 1}}));
  service.script({.body = json({{"config_text", configuration(3)}}).dump(), .held = true});
  const TaskHandle attempt = begin(m.toggleVPN());
  ASSERT_TRUE(waitUntil([&] { return count("/devices/7/config/1") == 1; }));
  setTransport(ConnectionSettings::Transport::wg);
  service.release();
  ASSERT_TRUE(finish(attempt));
  EXPECT_EQ(m.error(), text(ConnectionFailure::protocolUnavailable()));
  EXPECT_FALSE(m.wantsConnection());
  EXPECT_TRUE(tunnel->connects.empty());
}

TEST_F(MacAppModelConnectionTest, ADisconnectStillNotDownAtItsBoundShowsTheTimeOutText) {
  MacAppModel::Timing timing = slowTicker();
  timing.disconnectPoll = 1ms;
  timing.disconnectLimit = 30ms;
  MacAppModel& m = ready(timing);
  ASSERT_TRUE(run(m.toggleVPN()));
  ASSERT_EQ(tunnel->connects.size(), 1u);
  tunnel->statusAfterDisconnect = NEVPNStatus::disconnecting;
  const int refreshes = tunnel->refreshes;
  ASSERT_TRUE(run(m.toggleVPN()));
  EXPECT_EQ(m.error(), text(ConnectionFailure::disconnectTimeout()));
  EXPECT_FALSE(m.wantsConnection());
  EXPECT_GT(tunnel->refreshes - refreshes, 1);  // polled, not read once

  // Positive control: a tunnel that goes down ends the disconnect quietly.
  tunnel->setStatus(NEVPNStatus::connected);
  tunnel->statusAfterDisconnect = NEVPNStatus::disconnected;
  ASSERT_TRUE(run(m.toggleVPN()));
  EXPECT_EQ(m.error(), std::nullopt);
}

TEST_F(MacAppModelConnectionTest, ChoosingAServer) {
  // Already chosen, or not listed: back home, nothing else.
  {
    MacAppModel& m = ready();
    for (std::int64_t id : {1, 42}) {
      m.setPage(Page::regions);
      ASSERT_TRUE(run(m.chooseRegion(id)));
      EXPECT_EQ(m.page(), Page::home);
      EXPECT_EQ(m.selectedServer(), 1);
    }
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(tunnel->disconnects, 0);
  }
  // While connected: down, stored, home, up again to the new server.
  {
    destroyModel();
    MacAppModel& m = ready();
    ASSERT_TRUE(run(m.toggleVPN()));
    m.setPage(Page::regions);
    ASSERT_TRUE(run(m.chooseRegion(2)));
    EXPECT_EQ(tunnel->disconnects, 1);
    EXPECT_EQ(m.selectedServer(), 2);
    EXPECT_EQ(m.page(), Page::home);
    ASSERT_EQ(tunnel->connects.size(), 2u);
    EXPECT_EQ(configurations(2), 1);
    EXPECT_TRUE(m.wantsConnection());
    EXPECT_EQ(json::parse(item(MacAppModel::kSessionItem)->view())["selectedServer"], 2);
  }
  // While connected, a disconnect that times out selects nothing.
  {
    destroyModel();
    MacAppModel::Timing timing = slowTicker();
    timing.disconnectPoll = 1ms;
    timing.disconnectLimit = 10ms;
    MacAppModel& m = ready(timing);
    ASSERT_TRUE(run(m.toggleVPN()));
    tunnel->statusAfterDisconnect = NEVPNStatus::disconnecting;
    m.setPage(Page::regions);
    ASSERT_TRUE(run(m.chooseRegion(2)));
    EXPECT_EQ(m.selectedServer(), 1);
    EXPECT_EQ(m.page(), Page::regions);
    EXPECT_EQ(m.error(), text(ConnectionFailure::disconnectTimeout()));
    EXPECT_EQ(tunnel->connects.size(), 1u);
  }
  // Not connected: stored without connecting.
  {
    destroyModel();
    MacAppModel& m = ready();
    ASSERT_TRUE(run(m.chooseRegion(2)));
    EXPECT_EQ(m.selectedServer(), 2);
    EXPECT_EQ(tunnel->disconnects, 0);
    EXPECT_TRUE(tunnel->connects.empty());
    EXPECT_EQ(json::parse(item(MacAppModel::kSessionItem)->view())["selectedServer"], 2);
  }
  // Wanted, but the tunnel went down: stored, then connected to the new one.
  {
    destroyModel();
    MacAppModel& m = ready();
    ASSERT_TRUE(run(m.toggleVPN()));
    tunnel->setStatus(NEVPNStatus::disconnected);
    ASSERT_TRUE(run(m.chooseRegion(2)));
    EXPECT_EQ(m.selectedServer(), 2);
    ASSERT_EQ(tunnel->connects.size(), 2u);
    EXPECT_EQ(configurations(2), 1);
  }
}

TEST_F(MacAppModelConnectionTest, RemovingTheSetUpOnlyWhileTheTunnelIsDown) {
  MacAppModel& m = ready();
  ASSERT_TRUE(run(m.toggleVPN()));
  ASSERT_TRUE(run(m.removeVPN()));
  EXPECT_EQ(m.error(), kGeneralText);
  EXPECT_EQ(installer->deactivations, 0);
  EXPECT_FALSE(m.wantsConnection());
  EXPECT_EQ(tunnel->status(), NEVPNStatus::connected);

  ASSERT_TRUE(run(m.toggleVPN()));
  ASSERT_TRUE(run(m.removeVPN()));
  EXPECT_EQ(m.error(), std::nullopt);
  EXPECT_EQ(tunnel->removals, 2);
  EXPECT_EQ(installer->deactivations, 1);
}

}  // namespace
}  // namespace harbrix
