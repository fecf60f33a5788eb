#pragma once
// A model for widget tests: the app model's fakes (tests/app/model_fixture.h)
// and the local HTTPS test service. The account lives in the keychain, so the
// tests that use this run inside a private Secret Service (*_keyring_test).
//
//   storeAccount()  an account the service knows, stored for the next start()
//   signedIn()      the fixture's model, started on such an account
//   script*()       replies that hold or shape the next requests
//
// Include it before ui_test_support.h: both declare an ensureApp.

#include <memory>
#include <string>

#include "model_fixture.h"
#include "portal/credential_store.h"
#include "portal/system_credential_vault.h"
#include "ui_test_support.h"

namespace harbrix::testing {

class UiModelFixture : public ModelFixture {
 public:
  void SetUp() override {
    ensureApp("offscreen");
    ModelFixture::SetUp();
    SystemCredentialVault system;
    system.remove(MacAppModel::kSessionItem);
    system.remove(MacAppModel::kSetupPendingItem);
  }

  // A model on the fakes, with a ticker too slow to tick and limits long
  // enough that a silent reply holds an operation until the model stops. The
  // fixture's tunnel, installer and vault point into it.
  std::unique_ptr<MacAppModel> newModel() {
    auto tunnelFake = std::make_unique<FakeTunnel>();
    auto installerFake = std::make_unique<FakeInstaller>();
    auto vaultFake = std::make_unique<FakeVault>();
    tunnel = tunnelFake.get();
    installer = installerFake.get();
    vault = vaultFake.get();
    MacAppModel::Timing timing;
    timing.tick = std::chrono::hours(1);
    monitors.clear();
    return std::make_unique<MacAppModel>(
        makeTestClient(service, {std::chrono::seconds(60), std::chrono::seconds(120)}),
        std::move(vaultFake), std::move(tunnelFake), std::move(installerFake), store.get(), timing,
        [this](platform::PathMonitoring::Handler handler) {
          auto monitor = std::make_unique<FakePathMonitor>(std::move(handler));
          monitors.push_back(monitor.get());
          return monitor;
        });
  }

  // The fixture's own model, not started.
  MacAppModel& makeUiModel() {
    model = newModel();
    return *model;
  }

  // Makes an account on the service that the next model resumes at start.
  void storeAccount() {
    account = service.createAccount(
        QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString());
    CredentialStore::save(testSession(*account).encodeText(), MacAppModel::kSessionItem);
  }

  // The fixture's model, started with a stored account: signed in.
  MacAppModel& signedIn() {
    storeAccount();
    MacAppModel& m = makeUiModel();
    EXPECT_TRUE(run(m.start()));
    EXPECT_TRUE(m.session().has_value());
    return m;
  }

  // The next request gets no answer until the model stops.
  void holdNextRequest() { service.script({.silence = true}); }

  // The next refresh sees no servers and `unread` unread messages.
  void scriptRefresh(std::int64_t unread) {
    service.script({.body = "[]"});
    service.script({.body = "{\"unread\":" + std::to_string(unread) + "}"});
  }

  std::optional<PortalTestService::Account> account;
};

}  // namespace harbrix::testing
