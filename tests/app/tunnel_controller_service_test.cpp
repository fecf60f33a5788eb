// The tunnel controller against a real netextd on a private socket, with the
// platform's test provider (profile and start tests) or a counter provider
// that answers "transfer-v1" from a script (sample tests) as the extension.
// netextd runs only providers owned by root: these tests need root.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform_failure.h"
#include "app/tunnel_controller.h"
#include "destroyed_in_place.h"
#include "netextd_fixture.h"
#include "platform/netext/wire_protocol.h"
#include "shared/mac_policy.h"
#include "test_application.h"

namespace harbrix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::NETunnelProviderManager;
using platform::NEVPNStatus;
namespace fs = std::filesystem;
namespace wire = platform::wire;

using testing::ensureApp;

// Draws 32 random bytes and encodes them as Base64, so each key is 44 characters long: 11 groups
// of three bytes, the last one padded with one '='.
std::string generatedKey() {
  QByteArray key(32, '\0');
  for (auto& byte : key) byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
  return key.toBase64().toStdString();
}

// A configuration text with generated keys. Never printed: it holds a private key.
std::string configurationText() {
  // Each call draws new keys, so two calls give different texts. The tests rely on this when they
  // connect a second time with a text the profile does not already hold.
  return "[Interface]\nPrivateKey = " + generatedKey() +
         "\nAddress = 10.64.0.2/32\n\n[Peer]\nPublicKey = " + generatedKey() +
         "\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0\n";
}

// Returns a copy of the exception when `error` holds an E or a type derived from it. Returns
// nullopt for a null pointer and for any other type, which the catch-all swallows. This lets
// EXPECT_EQ compare a caught failure with an expected one, or with nullopt when the call threw
// nothing.
template <typename E>
std::optional<E> as(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return e;
  } catch (...) {
  }
  return std::nullopt;
}

// These are built once per process and compared by value with what as<TunnelController::Failure>()
// recovers.
const auto kBusy = TunnelController::Failure::busy();
const auto kNotReady = TunnelController::Failure::notReady();

// Each test gets a fresh folder, its own daemon, a raw protocol client and a service connection
// for the controller. No state is shared between tests.
class TunnelControllerTest : public ::testing::Test {
 protected:
  // The Qt application comes first because the service connection depends on it. The root check
  // skips the whole test before anything starts. The daemon must be running before the raw client
  // connects, and the hello exchange must succeed before any raw request is sent.
  void SetUp() override {
    ensureApp();
    if (!testing::isRoot()) GTEST_SKIP() << "netextd runs only root-owned providers; needs root";
    dir_ = std::make_unique<testing::TempDir>();
    daemon_ = std::make_unique<testing::NetextdProcess>(dir_->path());
    ASSERT_TRUE(daemon_->running());
    raw_ = std::make_unique<testing::RawClient>(daemon_->socketPath());
    ASSERT_TRUE(raw_->connected());
    ASSERT_TRUE(raw_->hello());
    service_ = std::make_shared<platform::NEServiceConnection>(
        QString::fromStdString(daemon_->socketPath().string()), testing::kTestAppId);
  }

  // Drops the controller before the fixture's reference to the connection. Fixture destruction
  // then takes down the raw client, the daemon and the folder, in reverse member order.
  void TearDown() override {
    controller_.reset();
    service_.reset();
  }

  // Activates the extension from an app bundle; `provider` replaces the
  // platform's test provider in it when given.
  void activate(const std::optional<fs::path>& provider = std::nullopt) {
    // The bundle is rebuilt under the test folder on each call. When a provider is given, its
    // executable replaces the bundled one and gets mode 0755: rwx for the owner, r-x for group and
    // others.
    const auto bundle =
        testing::makeAppBundle(dir_->path(), "Harbrix App", testing::kTestExtensionId, "1");
    if (provider) {
      const auto exe = bundle / "Contents/Library/SystemExtensions" /
                       (std::string(testing::kTestExtensionId) + ".systemextension") /
                       "harbrix-tunnel";
      fs::copy_file(*provider, exe, fs::copy_options::overwrite_existing);
      fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    }
    // A reply carrying an "error" key fails the test and prints the whole reply, which holds no
    // configuration text.
    auto r = raw_->request({{"type", "activate"},
                            {"identifier", testing::kTestExtensionId},
                            {"bundle", bundle.string()}});
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->contains("error")) << r->dump();
  }

  // Any earlier controller is replaced. Its clock reads `now_`, so the sample tests choose the
  // time each sample is stamped with.
  TunnelController& controller(
      std::chrono::milliseconds counterLimit = TunnelController::kCounterLimit) {
    controller_ =
        std::make_unique<TunnelController>(service_, counterLimit, [this] { return now_; });
    return *controller_;
  }

  // Runs `body` in a task to its end; the error it threw, if any.
  std::exception_ptr run(std::function<Task<>()> body, std::chrono::milliseconds limit = 10s) {
    // `error` stays null when the body completes. Callers therefore write EXPECT_FALSE(run(...))
    // for a success. A task that misses the limit fails the expectation and also returns null.
    std::exception_ptr error;
    auto task = spawn([&]() -> Task<> {
      try {
        co_await body();
      } catch (...) {
        error = std::current_exception();
      }
    });
    EXPECT_TRUE(waitForFinished(task, limit));
    return error;
  }

  // Saves a profile through the raw protocol; returns its identifier.
  std::string saveRaw(const json& record) {
    // Returns an empty identifier when the save fails or the reply has no identifier.
    auto r = raw_->request({{"type", "save"}, {"profile", record}});
    EXPECT_TRUE(r && !r->contains("error"));
    return r ? (*r)["profile"].value("identifier", "") : "";
  }

  json storedProfiles() {
    // Lists every stored profile, foreign ones included, so the counts in the tests cover all
    // owners.
    auto r = raw_->request({{"type", "loadAll"}});
    EXPECT_TRUE(r && !r->contains("error"));
    return r ? (*r)["profiles"] : json::array();
  }

  // Sends `text` Base64-encoded to the profile's provider. Returns nullopt on no reply, an error
  // reply, or a reply without string data, as happens once the provider has gone.
  std::optional<std::string> message(const std::string& id, const std::string& text) {
    auto r = raw_->request(
        {{"type", "sendMessage"}, {"identifier", id}, {"data", wire::encodeBase64(text)}});
    if (!r || r->contains("error") || !(*r)["data"].is_string()) return std::nullopt;
    return wire::decodeBase64((*r)["data"].get<std::string>());
  }

  // Refreshes until the status is `status`.
  bool refreshUntil(TunnelController& c, NEVPNStatus status,
                    std::chrono::milliseconds limit = 10s) {
    // A refresh that throws ends the wait at once with false. Between refreshes, 20 ms of events
    // run so status reports can arrive.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (run([&] { return c.refresh(); })) return false;
      if (c.status() == status) return true;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return false;
  }

  // Connects a fresh profile and waits until it is connected; its identifier.
  std::string connectAndWait(TunnelController& c, const std::string& text) {
    // Waits for the status the daemon reports after the start. The identifier is empty if the
    // controller kept no manager.
    EXPECT_FALSE(run([&] { return c.connectTunnel(Secret(text), true); }));
    EXPECT_TRUE(refreshUntil(c, NEVPNStatus::connected));
    return c.manager() ? c.manager()->identifier().toStdString() : "";
  }

  std::unique_ptr<testing::TempDir> dir_;
  std::unique_ptr<testing::NetextdProcess> daemon_;
  std::unique_ptr<testing::RawClient> raw_;
  std::shared_ptr<platform::NEServiceConnection> service_;
  std::unique_ptr<TunnelController> controller_;
  // Sample timestamps start at 1000.0 s; the tests move time forward by assigning to this.
  double now_ = 1000.0;
};

// A profile for the test extension; only the description differs between callers.
json ownedRecord(const std::string& description) {
  auto record = testing::profileRecord(testing::kTestExtensionId);
  record["localizedDescription"] = description;
  return record;
}

// The connect task is spawned first and runs until it waits for the profiles. The refresh task
// then finds the controller busy.
TEST_F(TunnelControllerTest, RefreshWhileConnectLoadsIsBusyAndChangesNothing) {
  activate();
  auto& c = controller();
  const std::string text = configurationText();
  std::exception_ptr connectError;
  auto connecting = spawn([&]() -> Task<> {
    try {
      Secret owned(text);
      co_await c.connectTunnel(std::move(owned), true);
    } catch (...) {
      connectError = std::current_exception();
    }
  });
  std::optional<TunnelController::Failure> refreshFailure;
  bool unchanged = false;
  auto refreshing = spawn([&]() -> Task<> {
    EXPECT_TRUE(c.busy());  // connect is waiting for the profiles
    try {
      co_await c.refresh();
    } catch (const TunnelController::Failure& failure) {
      refreshFailure = failure;
      // Checked inside the catch, so the state is the one at the moment refresh was refused, while
      // connect still waits.
      unchanged = c.manager() == nullptr && c.status() == NEVPNStatus::disconnected && c.busy();
    }
  });
  // Refresh ends first, with its failure, and connect then completes on its own.
  ASSERT_TRUE(waitForFinished(refreshing, 10s));
  ASSERT_TRUE(waitForFinished(connecting, 10s));
  EXPECT_EQ(refreshFailure, kBusy);
  EXPECT_TRUE(unchanged);
  EXPECT_FALSE(connectError);
  EXPECT_NE(c.manager(), nullptr);
  EXPECT_FALSE(c.busy());
}

// Neither the foreign profile nor the one without a protocol counts as the app's. Only the later
// owned records change what refresh finds.
TEST_F(TunnelControllerTest, OnlyTheOneProfileOfTheExtensionIsTheAppsAndTwoAreAmbiguous) {
  activate();
  auto& c = controller();
  auto foreign = testing::profileRecord("us.zemlo.other.tunnel");
  saveRaw(foreign);
  json noProtocol = testing::profileRecord();
  noProtocol["protocol"] = nullptr;
  saveRaw(noProtocol);

  EXPECT_FALSE(run([&] { return c.refresh(); }));
  EXPECT_EQ(c.manager(), nullptr);
  EXPECT_EQ(c.status(), NEVPNStatus::disconnected);

  const std::string owned = saveRaw(ownedRecord("Harbrix App"));
  EXPECT_FALSE(run([&] { return c.refresh(); }));
  ASSERT_NE(c.manager(), nullptr);
  EXPECT_EQ(c.manager()->identifier().toStdString(), owned);
  EXPECT_EQ(c.status(), NEVPNStatus::disconnected);

  saveRaw(ownedRecord("Second"));
  const std::string text = configurationText();
  // With two owned records, every operation fails the same way and releases the busy state. The
  // four stored profiles are the foreign one, the one without a protocol and two owned ones.
  const std::vector<std::pair<const char*, std::function<Task<>()>>> operations = {
      {"refresh", [&] { return c.refresh(); }},
      {"connect", [&] { return c.connectTunnel(Secret(text), true); }},
      {"disconnect", [&] { return c.disconnectTunnel(); }},
      {"removeOwnedProfile", [&] { return c.removeOwnedProfile(); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    EXPECT_EQ(as<MacPolicy::Failure>(run(operation)), MacPolicy::Failure::ambiguousProfile());
    EXPECT_FALSE(c.busy());
  }
  EXPECT_EQ(storedProfiles().size(), 4u);  // nothing written or removed
}

// The order of the checks is shown by the cases. The first case is not ready yet still reports an
// invalid configuration, so the text is checked before readiness. The third reports not-ready
// although a refresh holds the controller busy. Only the fourth reaches the busy check.
TEST_F(TunnelControllerTest, ConnectChecksTheTextThenReadinessThenBusy) {
  activate();
  auto& c = controller();
  const std::string text = configurationText();
  std::vector<std::exception_ptr> errors;
  auto refreshing = spawn([&]() -> Task<> { co_await c.refresh(); });
  // Spawned second, so it runs while the refresh waits for the daemon. This is why busy() holds
  // throughout the loop.
  auto checks = spawn([&]() -> Task<> {
    EXPECT_TRUE(c.busy());
    for (const auto& [configuration, ready] : std::vector<std::pair<std::string, bool>>{
             {text + "PostUp = echo\n", false}, {"", true}, {text, false}, {text, true}}) {
      try {
        Secret owned(configuration);
        co_await c.connectTunnel(std::move(owned), ready);
        errors.push_back(nullptr);
      } catch (...) {
        errors.push_back(std::current_exception());
      }
    }
  });
  ASSERT_TRUE(waitForFinished(checks, 10s));
  ASSERT_TRUE(waitForFinished(refreshing, 10s));
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(as<MacPolicy::Failure>(errors[0]), MacPolicy::Failure::invalidConfiguration());
  EXPECT_EQ(as<MacPolicy::Failure>(errors[1]), MacPolicy::Failure::invalidConfiguration());
  EXPECT_EQ(as<TunnelController::Failure>(errors[2]), kNotReady);  // even while busy
  EXPECT_EQ(as<TunnelController::Failure>(errors[3]), kBusy);
  EXPECT_FALSE(c.busy());
  // No case got as far as saving a profile.
  EXPECT_TRUE(storedProfiles().empty());
}

// Connect keeps the identifier of the app's existing profile and resets the description, enabled
// state, on-demand flag, server address, sleep behaviour and provider configuration.
TEST_F(TunnelControllerTest, ConnectRewritesTheProfileAndStartsItWithTheText) {
  activate();
  auto& c = controller();
  // An earlier profile of the app, holding other values everywhere.
  json old = ownedRecord("Old name");
  old["enabled"] = false;
  old["onDemandEnabled"] = true;
  old["protocol"]["serverAddress"] = "elsewhere";
  old["protocol"]["disconnectOnSleep"] = true;
  old["protocol"]["providerConfiguration"] = {{"mode", "legacy"}};
  const std::string id = saveRaw(old);

  // Attached before connect, to show that connect itself emits no change.
  QSignalSpy changes(&c, &TunnelDriving::changes);
  const std::string text = configurationText();
  EXPECT_FALSE(run([&] { return c.connectTunnel(Secret(text), true); }));
  EXPECT_FALSE(c.busy());
  ASSERT_NE(c.manager(), nullptr);
  EXPECT_EQ(c.manager()->identifier().toStdString(), id);
  // Connect does not read the status back: it stays at its earlier value until a refresh or sample
  // updates it.
  EXPECT_EQ(c.status(), NEVPNStatus::disconnected);  // read by the next refresh or sample
  EXPECT_EQ(changes.count(), 0);

  const json profiles = storedProfiles();
  ASSERT_EQ(profiles.size(), 1u);
  const json& stored = profiles[0];
  EXPECT_EQ(stored["identifier"], id);
  EXPECT_EQ(stored["localizedDescription"], "Harbrix App");
  EXPECT_EQ(stored["enabled"], true);
  EXPECT_EQ(stored["onDemandEnabled"], false);
  EXPECT_EQ(stored["protocol"]["providerBundleIdentifier"], "us.zemlo.harbrix.macos.tunnel");
  EXPECT_EQ(stored["protocol"]["serverAddress"], "Harbrix");
  EXPECT_EQ(stored["protocol"]["disconnectOnSleep"], false);
  EXPECT_TRUE(stored["protocol"]["providerConfiguration"].is_null());

  ASSERT_TRUE(refreshUntil(c, NEVPNStatus::connected));
  // The provider answers "options" with the options the tunnel was started with. The configuration
  // arrives under the "configuration-v1" key.
  const auto received = message(id, "options");
  ASSERT_TRUE(received);
  // Compared without printing: the text holds a private key.
  EXPECT_TRUE(json::parse(*received, nullptr, false) == json({{"configuration-v1", text}}));
}

// With no stored profile, connect saves a new one for the test extension and starts it.
TEST_F(TunnelControllerTest, ConnectCreatesTheProfileWhenThereIsNone) {
  activate();
  auto& c = controller();
  const std::string id = connectAndWait(c, configurationText());
  EXPECT_FALSE(id.empty());
  const json profiles = storedProfiles();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0]["identifier"], id);
  EXPECT_EQ(profiles[0]["protocol"]["providerBundleIdentifier"], "us.zemlo.harbrix.macos.tunnel");
}

// While the tunnel is up, both a new connect and removal are refused as busy. Neither rewrites nor
// deletes the stored profile.
TEST_F(TunnelControllerTest, ConnectAndRemovalAreBusyWhileTheTunnelIsUp) {
  activate();
  auto& c = controller();
  const std::string id = connectAndWait(c, configurationText());
  ASSERT_FALSE(id.empty());

  // Marks the stored profile so that a rewrite would show.
  json marked = ownedRecord("Marked");
  // The same identifier with a different description. A connect that rewrote the profile would put
  // the app's own description back.
  marked["identifier"] = id;
  saveRaw(marked);

  EXPECT_EQ(as<TunnelController::Failure>(
                run([&] { return c.connectTunnel(Secret(configurationText()), true); })),
            kBusy);
  EXPECT_EQ(as<TunnelController::Failure>(run([&] { return c.removeOwnedProfile(); })), kBusy);
  EXPECT_FALSE(c.busy());
  const json profiles = storedProfiles();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0]["localizedDescription"], "Marked");

  // Down again, the profile can go.
  EXPECT_FALSE(run([&] { return c.disconnectTunnel(); }));
  ASSERT_NE(c.manager(), nullptr);
  ASSERT_TRUE(refreshUntil(c, NEVPNStatus::disconnected));
  EXPECT_FALSE(run([&] { return c.removeOwnedProfile(); }));
  EXPECT_EQ(c.manager(), nullptr);
  EXPECT_EQ(c.status(), NEVPNStatus::disconnected);
  EXPECT_TRUE(storedProfiles().empty());
}

// A cancellation before the start request ends the call as cancelled with
// nothing started; once the request has gone the call ends with the start's
// own outcome, so the caller knows the tunnel is coming up and can stop it.
TEST_F(TunnelControllerTest, ACancellationCutsConnectShortOnlyBeforeTheStartRequest) {
  // Each case builds a fresh controller on the same activated extension.
  activate();
  struct Case {
    const char* name;
    // Holds from the moment the cancellation should come.
    std::function<bool(const TunnelController&)> ready;
    bool started;
  };
  const std::vector<Case> cases = {
      {"while preparing the profile", [](const TunnelController& c) { return c.busy(); }, false},
      // `manager` is stored just before the start request goes out, in the
      // same step of the task.
      {"after the start request", [](const TunnelController& c) { return c.manager() != nullptr; },
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto& c = controller();
    std::exception_ptr error;
    bool ended = false;
    auto connecting = spawn([&]() -> Task<> {
      try {
        Secret owned(configurationText());
        co_await c.connectTunnel(std::move(owned), true);
      } catch (...) {
        error = std::current_exception();
      }
      ended = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Runs events until the case's moment arrives, the connect ends on its own, or 10 s pass.
    while (!test.ready(c) && !ended && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    // Once the request has gone, its answer may arrive in the same pass of the
    // loop: the call has then ended with the start's own outcome before any
    // cancellation could come, which is what this case holds it to anyway.
    if (!test.started) {
      ASSERT_FALSE(ended);
    }
    // Cancels at whichever point the case reached.
    connecting.cancel();
    ASSERT_TRUE(waitForFinished(connecting, 10s));
    EXPECT_FALSE(c.busy());
    if (!test.started) {
      // Refresh reads what the daemon holds: a profile may exist, but the status must still be
      // disconnected.
      EXPECT_TRUE(as<CancellationError>(error));
      // The profile may have been saved meanwhile, but nothing was started.
      EXPECT_FALSE(run([&] { return c.refresh(); }));
      EXPECT_EQ(c.status(), NEVPNStatus::disconnected);
      continue;
    }
    // The start's outcome is kept. The tunnel then comes up and is stopped again, so the
    // controller ends this case down.
    EXPECT_FALSE(error);
    ASSERT_TRUE(refreshUntil(c, NEVPNStatus::connected));
    EXPECT_FALSE(run([&] { return c.disconnectTunnel(); }));
    EXPECT_TRUE(refreshUntil(c, NEVPNStatus::disconnected));
  }
}

// Only a foreign profile exists. Removal finds nothing of the app's, reports success and leaves
// the foreign profile stored.
TEST_F(TunnelControllerTest, RemovalWithoutAProfileSucceedsAndKeepsTheState) {
  activate();
  auto& c = controller();
  saveRaw(testing::profileRecord("us.zemlo.other.tunnel"));
  EXPECT_FALSE(run([&] { return c.removeOwnedProfile(); }));
  EXPECT_EQ(c.manager(), nullptr);
  EXPECT_EQ(c.status(), NEVPNStatus::disconnected);
  EXPECT_EQ(storedProfiles().size(), 1u);                   // the foreign profile stays
  EXPECT_FALSE(run([&] { return c.disconnectTunnel(); }));  // nothing to stop
}

// Sample tests: the counter provider answers "transfer-v1" from a script.
class TunnelControllerSampleTest : public TunnelControllerTest {
 protected:
  // The base SetUp may have skipped or failed. Activation runs only when it did neither, and it
  // installs the counter provider built at the path given at compile time.
  void SetUp() override {
    TunnelControllerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    activate(fs::path(HARBRIX_COUNTER_PROVIDER_PATH));
  }

  // The reply is the JSON text of the counters. `delayMs` holds the provider's answer back by that
  // many milliseconds.
  static json transfer(std::uint64_t rx, std::uint64_t tx, const std::string& session,
                       int delayMs = 0) {
    return {{"reply", json{{"rx", rx}, {"tx", tx}, {"session", session}}.dump()},
            {"delayMs", delayMs}};
  }

  // The provider acknowledges a script with "ok". The steps are then used in order, one per
  // counter request.
  void script(const std::string& id, const json& steps) {
    ASSERT_EQ(message(id, "script:" + steps.dump()), "ok");
  }

  // A sample reports its problems through the controller's state, not by throwing, so any
  // exception here fails the test.
  void sample(TunnelController& c) {
    EXPECT_FALSE(run([&] { return c.sample(); }));
  }
};

// Download comes from rx and upload from tx, as bytes × 8 / seconds / 10^6. At 1001 s: (1,255,000
// − 5,000) × 8 / 1 = 10 Mbps down, and (125,700 − 700) × 8 = 1 Mbps up.
TEST_F(TunnelControllerSampleTest, RatesComeFromTwoSamplesOfTheSameSession) {
  auto& c = controller();
  const std::string id = connectAndWait(c, configurationText());
  ASSERT_FALSE(id.empty());
  script(id, json::array({transfer(5'000, 700, "s1"), transfer(1'255'000, 125'700, "s1"),
                          transfer(40, 10, "s2"), transfer(250'040, 10, "s2"),
                          transfer(100, 10, "s2")}));

  sample(c);  // the first sample is only the base
  EXPECT_EQ(c.status(), NEVPNStatus::connected);
  EXPECT_EQ(c.downloadMbps(), 0.0);
  EXPECT_EQ(c.uploadMbps(), 0.0);
  ASSERT_TRUE(c.previous());
  EXPECT_EQ(c.previous()->transfer, (HRXTransfer{5'000, 700, "s1"}));
  EXPECT_EQ(c.previous()->time, 1000.0);
  EXPECT_FALSE(c.counterInFlight());

  now_ = 1001.0;
  sample(c);
  EXPECT_EQ(c.downloadMbps(), 10.0);
  EXPECT_EQ(c.uploadMbps(), 1.0);

  now_ = 1002.0;
  sample(c);  // the extension restarted: a new session is a new base
  EXPECT_EQ(c.downloadMbps(), 0.0);
  EXPECT_EQ(c.uploadMbps(), 0.0);
  ASSERT_TRUE(c.previous());
  EXPECT_EQ(c.previous()->transfer.session, "s2");

  now_ = 1002.5;
  sample(c);
  // (250,040 − 40) × 8 / 0.5 s = 4 Mbps; tx did not move, so upload is 0.
  EXPECT_EQ(c.downloadMbps(), 4.0);
  EXPECT_EQ(c.uploadMbps(), 0.0);

  now_ = 1003.5;
  sample(c);  // a counter below the previous one: 0, and the new base
  EXPECT_EQ(c.downloadMbps(), 0.0);
  EXPECT_EQ(c.previous()->transfer.rx, 100u);
}

// Each round scripts a good base and then an unusable reply. The second sample must drop the base,
// not keep it.
TEST_F(TunnelControllerSampleTest, UnusableRepliesGiveZeroAndForgetThePreviousSample) {
  auto& c = controller();
  const std::string id = connectAndWait(c, configurationText());
  ASSERT_FALSE(id.empty());
  const json base = transfer(1'000, 1'000, "s1");
  const std::vector<std::pair<const char*, json>> cases = {
      {"empty reply", {{"reply", ""}}},
      {"no reply", {{"reply", nullptr}}},
      {"not JSON", {{"reply", "rx=1"}}},
      {"negative count", {{"reply", R"({"rx":-1,"tx":2,"session":"s1"})"}}},
      {"over 256 bytes",
       {{"reply", R"({"rx":2,"tx":2,"session":"s1","pad":")" + std::string(220, 'x') + "\"}"}}},
  };
  for (const auto& [name, step] : cases) {
    SCOPED_TRACE(name);
    script(id, json::array({base, step}));
    sample(c);
    ASSERT_TRUE(c.previous());
    now_ += 1.0;
    sample(c);
    EXPECT_FALSE(c.previous());
    EXPECT_EQ(c.downloadMbps(), 0.0);
    EXPECT_EQ(c.uploadMbps(), 0.0);
    EXPECT_FALSE(c.counterInFlight());
  }
}

TEST_F(TunnelControllerSampleTest, ALateReplyGivesZeroAndIsIgnoredWhenItArrives) {
  // The counter limit is 300 ms, against a reply held for 1200 ms.
  auto& c = controller(300ms);
  const std::string id = connectAndWait(c, configurationText());
  ASSERT_FALSE(id.empty());
  script(id, json::array({transfer(1'000, 1'000, "s1"), transfer(2'000'000, 1'000, "s1", 1200)}));
  sample(c);
  ASSERT_TRUE(c.previous());

  now_ += 1.0;
  const auto started = std::chrono::steady_clock::now();
  sample(c);
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            1000ms);  // ended by the limit, not the reply
  EXPECT_FALSE(c.previous());
  EXPECT_EQ(c.downloadMbps(), 0.0);
  EXPECT_FALSE(c.counterInFlight());

  // The late reply arrives and changes nothing.
  QSignalSpy changes(&c, &TunnelDriving::changes);
  // 1500 ms is long enough for the reply held 1200 ms to arrive after the 300 ms limit ended the
  // sample.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(changes.count(), 0);
  EXPECT_FALSE(c.previous());
  EXPECT_EQ(c.downloadMbps(), 0.0);
}

// The first sample's reply is held 300 ms. The second task runs while that request is outstanding,
// so it sends no request of its own.
TEST_F(TunnelControllerSampleTest, OneCounterRequestAtATime) {
  auto& c = controller();
  const std::string id = connectAndWait(c, configurationText());
  ASSERT_FALSE(id.empty());
  script(id, json::array({transfer(1'000, 1'000, "s1", 300)}));
  auto first = spawn([&]() -> Task<> { co_await c.sample(); });
  bool secondSawInFlight = false;
  auto second = spawn([&]() -> Task<> {
    secondSawInFlight = c.counterInFlight();
    co_await c.sample();  // returns at once, changing nothing
    EXPECT_TRUE(c.counterInFlight());
    EXPECT_FALSE(c.previous());
  });
  ASSERT_TRUE(waitForFinished(second, 5s));
  ASSERT_TRUE(waitForFinished(first, 5s));
  EXPECT_TRUE(secondSawInFlight);
  EXPECT_FALSE(c.counterInFlight());
  EXPECT_TRUE(c.previous());
  // The provider counts the requests it received: only one was sent.
  EXPECT_EQ(message(id, "count"), "1");
}

// With no profile, and again after the disconnect, a sample resets the status and both rates and
// drops the base.
TEST_F(TunnelControllerSampleTest, NotConnectedEveryTickZeroesTheRatesAndKeepsNoSample) {
  auto& c = controller();
  {
    SCOPED_TRACE("without a profile");
    QSignalSpy changes(&c, &TunnelDriving::changes);
    sample(c);
    EXPECT_EQ(c.status(), NEVPNStatus::disconnected);
    EXPECT_EQ(changes.count(), 3);  // status and both rates, also when unchanged
  }
  const std::string id = connectAndWait(c, configurationText());
  ASSERT_FALSE(id.empty());
  script(id, json::array({transfer(1'000, 1'000, "s1"), transfer(1'500'000, 1'000, "s1")}));
  sample(c);
  now_ += 1.0;
  sample(c);
  ASSERT_GT(c.downloadMbps(), 0.0);
  ASSERT_TRUE(c.previous());

  EXPECT_FALSE(run([&] { return c.disconnectTunnel(); }));
  ASSERT_TRUE(refreshUntil(c, NEVPNStatus::disconnected));
  sample(c);
  EXPECT_EQ(c.status(), NEVPNStatus::disconnected);
  EXPECT_EQ(c.downloadMbps(), 0.0);
  EXPECT_EQ(c.uploadMbps(), 0.0);
  EXPECT_FALSE(c.previous());
  EXPECT_EQ(message(id, "count"), std::nullopt);  // the provider is gone
}

// The owner may destroy the controller while an operation waits, after
// cancelling its task or without. What resumes afterwards leaves the
// controller alone: the operation ends as cancelled (a sample just ends), and
// a sample whose reply never comes still ends by its limit.
TEST_F(TunnelControllerSampleTest, AnOperationOutlivingTheControllerLeavesItAlone) {
  // Ten cases: each operation with and without a cancellation first. Then a sample whose reply
  // never comes, which must run last.
  auto& c = controller();
  const std::string id = connectAndWait(c, configurationText());
  ASSERT_FALSE(id.empty());
  const std::string text = configurationText();
  struct Case {
    const char* name;
    std::function<Task<>(TunnelController&)> operation;
    bool cancel;
    bool sample;
    json script;
  };
  std::vector<Case> cases;
  const std::vector<std::pair<const char*, std::function<Task<>(TunnelController&)>>> operations = {
      {"refresh", [](TunnelController& t) { return t.refresh(); }},
      {"connect", [&text](TunnelController& t) { return t.connectTunnel(Secret(text), true); }},
      {"disconnect", [](TunnelController& t) { return t.disconnectTunnel(); }},
      {"removeOwnedProfile", [](TunnelController& t) { return t.removeOwnedProfile(); }},
      {"sample", [](TunnelController& t) { return t.sample(); }},
  };
  for (const bool cancel : {false, true}) {
    for (const auto& [name, operation] : operations) {
      // Only the sample case is expected to end without an error.
      cases.push_back({name, operation, cancel, std::string(name) == "sample", json::array()});
    }
  }
  // Last: the provider's late answer must not reach a later case.
  cases.push_back({"sample without a reply", [](TunnelController& t) { return t.sample(); }, false,
                   true, json::array({{{"reply", nullptr}, {"delayMs", 8000}}})});

  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.name) + (row.cancel ? ", cancelled first" : ""));
    // An empty script for every case but the last.
    script(id, row.script);
    testing::DestroyedInPlace<TunnelController> storage;
    auto& doomed = storage.make(service_, 300ms);
    // A fresh controller with a 300 ms counter limit. Its refresh finds the tunnel the fixture's
    // controller brought up.
    ASSERT_FALSE(run([&] { return doomed.refresh(); }));
    ASSERT_EQ(doomed.status(), NEVPNStatus::connected);

    std::exception_ptr error;
    auto task = spawn([&]() -> Task<> {
      try {
        co_await row.operation(doomed);
      } catch (...) {
        error = std::current_exception();
      }
    });
    // Runs once the operation waits for the service or the provider.
    auto owner = spawn([&]() -> Task<> {
      EXPECT_TRUE(doomed.busy() || doomed.counterInFlight());
      // Cancels first when the case asks for it, then destroys the controller while the operation
      // still waits.
      if (row.cancel) task.cancel();
      storage.destroy();
      co_return;
    });
    // The operation must still end after its controller is gone: cancelled, or for a sample, ended
    // by its limit.
    ASSERT_TRUE(waitForFinished(task, 4s));
    ASSERT_TRUE(owner.isFinished());
    EXPECT_TRUE(storage.untouched());
    if (row.sample) {
      EXPECT_FALSE(error);
    } else {
      EXPECT_TRUE(as<CancellationError>(error));
    }
  }
  // No operation went on without its controller: the tunnel is still up.
  EXPECT_TRUE(refreshUntil(c, NEVPNStatus::connected));
}

}  // namespace
}  // namespace harbrix
