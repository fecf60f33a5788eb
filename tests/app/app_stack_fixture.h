#pragma once
// The app's model built as the app builds it — tunnel controller and
// extension installer over a real netextd, the service client against the
// local HTTPS test service, the keychain of the private Secret Service
// session the binary runs in — on top of the tunnel end-to-end set-up (the
// extension and a harbrix-engine peer in a namespace). The path monitor is a
// quiet fake: the host's own network must not start a reconnect mid-run.
// Shared by the model's end-to-end test and the connect-time benchmark.

#include <QTemporaryDir>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/extension_installer.h"
#include "app/mac_app_model.h"
#include "app/tunnel_controller.h"
#include "model_fixture.h"
#include "platform/prefs/preferences.h"
#include "platform/sysext/os_system_extension.h"
#include "portal/system_credential_vault.h"
#include "shared/mac_policy.h"
#include "tunnel_end_to_end.h"

namespace harbrix::testing {

class AppStackFixture : public e2e::TunnelEndToEnd {
 protected:
  void SetUp() override {
    if (auto why = e2e::endToEndSkipReason()) GTEST_SKIP() << *why;
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "needs the private Secret Service session of its wrapper";
    }
    e2e::TunnelEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SystemCredentialVault keychain;
    keychain.remove(MacAppModel::kSessionItem);
    keychain.remove(MacAppModel::kSetupPendingItem);
  }

  void TearDown() override {
    if (model) {
      model->stop();
      flushTasks();
      model.reset();
    }
    e2e::TunnelEndToEnd::TearDown();
  }

  MacAppModel& makeModel(MacAppModel::Timing timing) {
    extensionManager = std::make_unique<platform::OSSystemExtensionManager>(service, bundle);
    auto* manager = extensionManager.get();
    auto installer = std::make_unique<ExtensionInstaller>(
        ExtensionInstaller::AppBundle{std::string(MacPolicy::appID),
                                      "/Applications/Harbrix App.app"},
        [manager](std::shared_ptr<platform::OSSystemExtensionRequest> request) {
          manager->submitRequest(std::move(request));
        });
    preferences = std::make_unique<platform::Preferences>(storeFolder.filePath("prefs.conf"));
    model = std::make_unique<MacAppModel>(
        makeTestClient(portal), std::make_unique<SystemCredentialVault>(),
        std::make_unique<TunnelController>(service), std::move(installer), preferences.get(),
        timing, [](platform::PathMonitoring::Handler handler) {
          return std::make_unique<FakePathMonitor>(std::move(handler));
        });
    return *model;
  }

  PortalTestService portal;
  QTemporaryDir storeFolder;
  std::unique_ptr<platform::Preferences> preferences;
  std::unique_ptr<platform::OSSystemExtensionManager> extensionManager;
  std::unique_ptr<MacAppModel> model;
};

}  // namespace harbrix::testing
