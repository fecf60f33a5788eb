// The extension installer against the system-extension service of a real
// netextd: activation, replacement of an installed copy and removal. netextd
// installs only extensions owned by root: these tests need root.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/connection_failure.h"
#include "app/extension_installer.h"
#include "netextd_fixture.h"
#include "platform/netext/ne_service_connection.h"
#include "platform/sysext/os_system_extension.h"
#include "tasks/task.h"
#include "test_application.h"

namespace harbrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::ensureApp;

class ExtensionInstallerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    if (!testing::isRoot())
      GTEST_SKIP() << "netextd installs only root-owned extensions; needs root";
    dir_ = std::make_unique<testing::TempDir>();
    daemon_ = std::make_unique<testing::NetextdProcess>(dir_->path());
    ASSERT_TRUE(daemon_->running());
    service_ = std::make_shared<platform::NEServiceConnection>(
        QString::fromStdString(daemon_->socketPath().string()), testing::kTestAppId);
  }

  // A fresh installer (as at a launch) whose app bundle holds the extension
  // with `version`. The installer is told it runs from "/Applications", where
  // the test cannot put a bundle; the service reads the real one.
  std::unique_ptr<ExtensionInstaller> installer(const std::string& name,
                                                const std::string& version) {
    const fs::path bundle =
        testing::makeAppBundle(dir_->path(), name, testing::kTestExtensionId, version);
    managers_.push_back(std::make_unique<platform::OSSystemExtensionManager>(service_, bundle));
    auto* manager = managers_.back().get();
    return std::make_unique<ExtensionInstaller>(
        ExtensionInstaller::AppBundle{testing::kTestAppId, "/Applications/Harbrix App.app"},
        [manager](std::shared_ptr<platform::OSSystemExtensionRequest> request) {
          manager->submitRequest(std::move(request));
        },
        20s);
  }

  // ensureReady() to its end: the failure's text, or nothing when ready.
  std::optional<std::string> ensureReady(ExtensionInstaller& installer) {
    std::optional<std::string> failure;
    bool ended = false;
    auto task = spawn([&]() -> Task<> {
      try {
        co_await installer.ensureReady();
      } catch (const ConnectionFailure& error) {
        failure = error.errorDescription();
      }
      ended = true;
    });
    EXPECT_TRUE(waitForFinished(task, 30s));
    EXPECT_TRUE(ended);
    return failure;
  }

  bool waitForState(ExtensionInstaller& installer, const ExtensionStatus& state) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (installer.state() != state && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return installer.state() == state;
  }

  bool installed() const {
    return fs::exists(daemon_->registryDir() /
                      (std::string(testing::kTestExtensionId) + ".systemextension"));
  }

  std::unique_ptr<testing::TempDir> dir_;
  std::unique_ptr<testing::NetextdProcess> daemon_;
  std::shared_ptr<platform::NEServiceConnection> service_;
  std::vector<std::unique_ptr<platform::OSSystemExtensionManager>> managers_;
};

TEST_F(ExtensionInstallerServiceTest, ActivatesReplacesEqualOrNewerCopiesAndRemoves) {
  auto first = installer("Harbrix App", "7");
  EXPECT_EQ(ensureReady(*first), std::nullopt);
  EXPECT_EQ(first->state(), ExtensionStatus::ready());
  EXPECT_EQ(first->request(), nullptr);
  EXPECT_TRUE(installed());

  // The next launch starts idle and activates again: the installed copy of
  // the same version is replaced.
  auto relaunch = installer("Same", "7");
  EXPECT_EQ(ensureReady(*relaunch), std::nullopt);

  auto newer = installer("Newer", "8");
  EXPECT_EQ(ensureReady(*newer), std::nullopt);

  // An older copy is refused: the service cancels the request.
  auto older = installer("Older", "7");
  EXPECT_EQ(ensureReady(*older),
            "macOS could not activate or remove the Harbrix VPN extension (system extension error "
            "11). Please contact Help Desk.");
  EXPECT_EQ(older->state(), ExtensionStatus::failed(11));

  auto dotted = installer("Dotted", "1.2.3");
  EXPECT_TRUE(ensureReady(*dotted));
  EXPECT_EQ(dotted->state(), ExtensionStatus::failed(11));

  newer->deactivate();
  EXPECT_EQ(newer->state(), ExtensionStatus::deactivating());
  ASSERT_TRUE(waitForState(*newer, ExtensionStatus::idle()));
  EXPECT_TRUE(newer->removing());
  EXPECT_FALSE(installed());

  // Nothing left to remove: the service's refusal carries its code.
  newer->deactivate();
  ASSERT_TRUE(waitForState(*newer, ExtensionStatus::failed(4)));
}

}  // namespace
}  // namespace harbrix
