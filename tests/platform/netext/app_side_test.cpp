// The app side against a real netextd: profiles, status from the service's
// events, start options, provider messages and stop, on the Qt main loop.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>
#include <memory>

#include "netextd_fixture.h"
#include "platform/netext/ne_tunnel_provider_manager.h"
#include "qt_event_loop.h"

namespace harbrix::platform {
namespace {

// Builds start options from text pairs, wrapping each value as a Secret so the provider receives
// it as a text option; e.g. {{"start","complete"}} gives one entry keyed "start".
TunnelOptions textOptions(std::initializer_list<std::pair<const char*, const char*>> entries) {
  TunnelOptions options;
  for (const auto& [key, value] : entries) options.emplace(key, Secret(value));
  return options;
}

using namespace harbrix::testing;
using Managers = std::vector<std::shared_ptr<NETunnelProviderManager>>;

class AppSideTest : public ::testing::Test {
 protected:
  // Each test needs its own netextd in a fresh temporary directory, with the test extension's
  // bundle activated before any app connection is made.
  void SetUp() override {
    app();
    // Without root the whole test is skipped, not failed.
    if (!isRoot()) GTEST_SKIP() << "netextd runs only root-owned providers; needs root";
    daemon_ = std::make_unique<NetextdProcess>(dir_.path());
    ASSERT_TRUE(daemon_->running());
    // Activation goes through the raw socket client, so it does not depend on the code under test.
    RawClient raw(daemon_->socketPath());
    auto bundle = makeAppBundle(dir_.path(), "Harbrix App", kTestExtensionId, "1");
    auto r = raw.request(
        {{"type", "activate"}, {"identifier", kTestExtensionId}, {"bundle", bundle.string()}});
    ASSERT_TRUE(r && !r->contains("error"));
    // Every manager made by a test shares this one connection to the daemon's socket, under the
    // test app's identifier.
    service_ = std::make_shared<NEServiceConnection>(
        QString::fromStdString(daemon_->socketPath().string()), QString(kTestAppId));
  }

  // Runs the Qt loop until the load completes; on a timeout the expectation fails and an empty
  // list is returned, so callers see zero profiles rather than hanging.
  Managers loadAll() {
    std::optional<Managers> result;
    NETunnelProviderManager::loadAllFromPreferences(
        service_, [&](Managers m, std::optional<PlatformError> e) {
          EXPECT_FALSE(e);
          result = std::move(m);
        });
    EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
    return result.value_or(Managers{});
  }

  // Turns a completion-based call into a blocking one; the outer optional records whether the
  // completion ran at all, the inner one whether it carried an error.
  std::optional<PlatformError> wait(std::function<void(NETunnelProviderManager::Completion)> call) {
    std::optional<std::optional<PlatformError>> result;
    call([&](std::optional<PlatformError> e) { result = std::move(e); });
    EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
    // With no answer a made-up error is returned, so an EXPECT_FALSE on the result also fails
    // instead of passing silently.
    return result.value_or(PlatformError{"test", -1, "no answer"});
  }

  TempDir dir_;
  std::unique_ptr<NetextdProcess> daemon_;
  std::shared_ptr<NEServiceConnection> service_;
};

TEST_F(AppSideTest, ProfileLifeCycleStatusMessagesAndStop) {
  EXPECT_TRUE(loadAll().empty());
  auto manager = NETunnelProviderManager::create(service_);
  NETunnelProviderProtocol protocol;
  protocol.providerBundleIdentifier = kTestExtensionId;
  protocol.serverAddress = "Harbrix";
  protocol.providerConfiguration = QVariantMap{{"n", 3}, {"flag", true}, {"text", "t"}};
  manager->protocolConfiguration = protocol;
  manager->localizedDescription = "Harbrix App";
  manager->enabled = true;
  EXPECT_EQ(manager->connection().status(), NEVPNStatus::disconnected);

  // A completion never runs inside the call that started it.
  bool saved = false;
  std::optional<PlatformError> saveError;
  manager->saveToPreferences([&](std::optional<PlatformError> e) {
    saved = true;
    saveError = e;
  });
  // Still false right after the call, because the completion waits for the loop.
  EXPECT_FALSE(saved);
  ASSERT_TRUE(spinUntil([&] { return saved; }));
  ASSERT_FALSE(saveError);
  // A saved profile has been given an identifier.
  ASSERT_FALSE(manager->identifier().isEmpty());

  auto loaded = loadAll();
  ASSERT_EQ(loaded.size(), 1u);
  // A second manager loaded from the service carries the same configuration as the one that saved
  // it.
  EXPECT_EQ(loaded[0]->protocolConfiguration, protocol);
  EXPECT_EQ(loaded[0]->localizedDescription, "Harbrix App");
  EXPECT_TRUE(loaded[0]->enabled);
  EXPECT_FALSE(loaded[0]->onDemandEnabled);

  std::optional<std::optional<PlatformError>> started;
  manager->connection().startVPNTunnel(
      textOptions({{"configuration-v1", "secret"}, {"start", "complete"}}),
      [&](std::optional<PlatformError> e) { started = e; });
  ASSERT_TRUE(spinUntil([&] { return started.has_value(); }));
  EXPECT_FALSE(*started);
  // Both managers of the profile follow the service's events.
  ASSERT_TRUE(spinUntil([&] { return manager->connection().status() == NEVPNStatus::connected; }));
  ASSERT_TRUE(
      spinUntil([&] { return loaded[0]->connection().status() == NEVPNStatus::connected; }));

  std::optional<std::optional<QByteArray>> reply;
  // Returns false once the message is accepted; the test expects the reply to be the text after
  // "echo:".
  EXPECT_FALSE(manager->connection().sendProviderMessage(
      "echo:transfer", [&](std::optional<QByteArray> r) { reply = r; }));
  ASSERT_TRUE(spinUntil([&] { return reply.has_value(); }));
  EXPECT_EQ(*reply, QByteArray("transfer"));
  reply.reset();
  manager->connection().sendProviderMessage("none",
                                            [&](std::optional<QByteArray> r) { reply = r; });
  ASSERT_TRUE(spinUntil([&] { return reply.has_value(); }));
  // A message the provider does not answer gives an empty reply, not a missing callback.
  EXPECT_FALSE(*reply);

  manager->connection().stopVPNTunnel();
  ASSERT_TRUE(
      spinUntil([&] { return manager->connection().status() == NEVPNStatus::disconnected; }));

  // The second object still loads while the profile exists; after removal the same call fails.
  EXPECT_FALSE(wait([&](auto done) { loaded[0]->loadFromPreferences(done); }));
  EXPECT_FALSE(wait([&](auto done) { manager->removeFromPreferences(done); }));
  // Removal makes the remover's status invalid by the time its completion runs.
  EXPECT_EQ(manager->connection().status(), NEVPNStatus::invalid);
  // The other object of the removed profile hears of it too.
  EXPECT_TRUE(spinUntil([&] { return loaded[0]->connection().status() == NEVPNStatus::invalid; }));
  EXPECT_TRUE(loadAll().empty());
  EXPECT_TRUE(wait([&](auto done) { loaded[0]->loadFromPreferences(done); }));
}

TEST_F(AppSideTest, UnsavedProfilesAndAnUnreachableServiceFail) {
  auto unsaved = NETunnelProviderManager::create(service_);
  // An unsaved manager refuses the message at once, so no reply handler is needed.
  EXPECT_TRUE(unsaved->connection().sendProviderMessage("x", nullptr));
  auto error = wait([&](auto done) { unsaved->removeFromPreferences(done); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kNEVPNErrorDomain);

  auto nowhere = std::make_shared<NEServiceConnection>(
      QString::fromStdString((dir_.path() / "none.sock").string()), QString(kTestAppId));
  std::optional<PlatformError> failure;
  bool done = false;
  NETunnelProviderManager::loadAllFromPreferences(nowhere,
                                                  [&](Managers, std::optional<PlatformError> e) {
                                                    failure = e;
                                                    done = true;
                                                  });
  // Even a connection failure is reported later, never inside the call.
  EXPECT_FALSE(done);
  ASSERT_TRUE(spinUntil([&] { return done; }));
  ASSERT_TRUE(failure);
  // An unreachable socket shows up as a configuration read/write failure.
  EXPECT_EQ(failure->code, static_cast<std::int64_t>(NEVPNError::configurationReadWriteFailed));

  // A service that goes away fails what is outstanding; the next request reconnects.
  auto manager = NETunnelProviderManager::create(service_);
  manager->protocolConfiguration =
      NETunnelProviderProtocol{kTestExtensionId, "Harbrix", false, std::nullopt};
  manager->enabled = true;
  ASSERT_FALSE(wait([&](auto d) { manager->saveToPreferences(d); }));
  std::optional<std::optional<PlatformError>> started;
  manager->connection().startVPNTunnel(textOptions({{"start", "complete"}}),
                                       [&](std::optional<PlatformError> e) { started = e; });
  ASSERT_TRUE(spinUntil([&] { return manager->connection().status() == NEVPNStatus::connected; }));
  daemon_->terminate();
  // The tunnel ended with the service, and the status says so.
  EXPECT_TRUE(
      spinUntil([&] { return manager->connection().status() == NEVPNStatus::disconnected; }));
  // With the daemon gone, the pending request fails instead of waiting.
  EXPECT_TRUE(wait([&](auto d) { manager->loadFromPreferences(d); }));
  daemon_ = std::make_unique<NetextdProcess>(dir_.path());
  // A new daemon on the same directory is reached by the next request without making a new
  // connection object.
  EXPECT_FALSE(wait([&](auto d) { manager->loadFromPreferences(d); }));
}

}  // namespace
}  // namespace harbrix::platform
