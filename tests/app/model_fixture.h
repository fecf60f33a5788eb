#pragma once
// Fakes at the app model's seams and a fixture that builds a model on them,
// pointed at the local HTTPS test service.
//
//   FakeTunnel      status set by the test; refresh, disconnect and chosen
//                   samples can be held at a gate the test opens; refresh and
//                   disconnect can fail
//   FakeInstaller   a state set by the test
//   FakeVault       removal through the system keychain, or a failure
//   FakePathMonitor records start/stop; the test plays reports
//
// The helpers wait for events: run() for a task's end, waitUntil() for a
// condition re-checked after every event the loop delivers.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/mac_app_model.h"
#include "app/tunnel_controller.h"
#include "platform/prefs/preferences.h"
#include "portal/credential_store.h"
#include "portal/system_credential_vault.h"
#include "portal_test_client.h"
#include "portal_test_service.h"
#include "tasks/one_shot.h"
#include "tasks/task.h"
#include "test_application.h"

namespace harbrix::testing {

// The model's own texts for failures it does not name, as the user reads them.
inline constexpr const char* kGeneralText =
    "Could not complete this action. Please retry or contact Help Desk.";
inline constexpr const char* kKeychainText =
    "Could not securely save or read your account. Keep your recovery code and contact support.";

// Whether `value` holds exactly `expected`; compared without printing either.
inline bool holds(const std::optional<Secret>& value, const Secret& expected) {
  return value && value->equals(expected);
}

using namespace std::chrono_literals;
using platform::NEVPNStatus;

// Holds a fake's operation until the test opens it.
class Gate {
 public:
  void close() { shot_.emplace(); }
  void open() {
    if (shot_) shot_->completer()();
  }
  bool closed() const { return shot_ && !shot_->completed(); }
  // Waits while closed; a gate that was never closed passes at once.
  Task<> pass() {
    if (!shot_) co_return;
    OneShot<> shot = *shot_;
    ++waiting;
    co_await shot;
    --waiting;
  }
  int waiting = 0;

 private:
  std::optional<OneShot<>> shot_;
};

class FakeTunnel : public TunnelDriving {
 public:
  NEVPNStatus status() const override { return status_; }
  double uploadMbps() const override { return 0; }
  double downloadMbps() const override { return 0; }

  void setStatus(NEVPNStatus status) {
    status_ = status;
    emit changes();
  }

  Task<> refresh() override {
    ++refreshes;
    co_await refreshGate.pass();
    if (refreshFails) throw std::runtime_error("refresh failed");
  }
  Task<> sample() override {
    ++samples;
    if (auto hold = holds.find(samples); hold != holds.end()) co_await hold->second.pass();
  }
  Task<> connectTunnel(Secret configuration, bool extensionReady) override {
    connects.push_back({std::string(configuration.view()), extensionReady, samples});
    setStatus(NEVPNStatus::connected);
    co_return;
  }
  Task<> disconnectTunnel() override {
    ++disconnects;
    co_await disconnectGate.pass();
    if (disconnectFails) throw std::runtime_error("disconnect failed");
    setStatus(statusAfterDisconnect);
  }
  // Refused while the tunnel is not down, as the controller refuses it.
  Task<> removeOwnedProfile() override {
    ++removals;
    if (status_ != NEVPNStatus::invalid && status_ != NEVPNStatus::disconnected) {
      throw TunnelController::Failure::busy();
    }
    co_return;
  }

  struct Connect {
    std::string configuration;
    bool extensionReady = false;
    int samplesBefore = 0;  // ticks sampled before the connection
  };

  NEVPNStatus status_ = NEVPNStatus::disconnected;
  NEVPNStatus statusAfterDisconnect = NEVPNStatus::disconnected;
  Gate refreshGate;
  Gate disconnectGate;
  // Samples that wait at a gate: the ticker stops there until it opens.
  std::map<int, Gate> holds;
  bool refreshFails = false;
  bool disconnectFails = false;
  int refreshes = 0;
  int samples = 0;
  int disconnects = 0;
  int removals = 0;
  std::vector<Connect> connects;
};

class FakeInstaller : public ExtensionPreparing {
 public:
  ExtensionStatus state() const override { return state_; }
  void activate() override { ++activations; }
  void deactivate() override { ++deactivations; }
  void setState(ExtensionStatus state) {
    state_ = state;
    emit changes();
  }
  ExtensionStatus state_ = ExtensionStatus::ready();
  int activations = 0;
  int deactivations = 0;
};

// Removes through the system keychain unless told to fail for an item.
class FakeVault : public MacCredentialVault {
 public:
  std::optional<Secret> load(std::string_view account) override { return system_.load(account); }
  void save(const Secret& data, std::string_view account) override { system_.save(data, account); }
  void remove(std::string_view account) override {
    removed.emplace_back(account);
    if (failing.count(std::string(account)) != 0) throw CredentialStore::Failure(-25293);
    if (useKeychain) system_.remove(account);
  }
  std::set<std::string> failing;
  std::vector<std::string> removed;
  bool useKeychain = true;

 private:
  SystemCredentialVault system_;
};

class FakePathMonitor : public platform::PathMonitoring {
 public:
  explicit FakePathMonitor(Handler handler) : handler(std::move(handler)) {}
  int start() override {
    ++starts;
    return 0;
  }
  void stop() override { ++stops; }
  Handler handler;
  int starts = 0;
  int stops = 0;
};

// Runs `task` to its end; false when it did not end within the safety limit.
inline bool run(Task<> task, std::chrono::milliseconds limit = 30s) {
  auto body = std::make_shared<std::optional<Task<>>>(std::move(task));
  const TaskHandle handle = spawn([body]() -> Task<> { co_await std::move(**body); });
  return waitForFinished(handle, limit);
}

// Starts `task` and returns at once; the test waits for it with finish().
inline TaskHandle begin(Task<> task) {
  auto body = std::make_shared<std::optional<Task<>>>(std::move(task));
  return spawn([body]() -> Task<> { co_await std::move(**body); });
}

inline bool finish(const TaskHandle& handle, std::chrono::milliseconds limit = 30s) {
  return waitForFinished(handle, limit);
}

// Lets every resumption already posted run, and the ones those post in turn
// (a cancelled wait resumes its task through a posted event, and the task's
// end resumes its awaiter the same way).
inline void flushTasks(int rounds = 8) {
  for (int i = 0; i < rounds; ++i) {
    waitForFinished(spawn([]() -> Task<> { co_return; }), 30s);
  }
}

// Delivers events until `condition` holds; false when it did not within the
// safety limit. Each round blocks until the next event arrives.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  }
  return true;
}

// A model on fakes and the test service. `tunnel`, `installer`, `vault` and
// `monitors` stay valid while the model lives.
class ModelFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ensureApp();
    ASSERT_TRUE(storeFolder.isValid());
    store = std::make_unique<platform::Preferences>(storeFolder.filePath("preferences.conf"));
  }

  void TearDown() override { destroyModel(); }

  MacAppModel& makeModel(MacAppModel::Timing timing = {}) {
    auto tunnelFake = std::make_unique<FakeTunnel>();
    auto installerFake = std::make_unique<FakeInstaller>();
    auto vaultFake = std::make_unique<FakeVault>();
    tunnel = tunnelFake.get();
    installer = installerFake.get();
    vault = vaultFake.get();
    vault->useKeychain = useKeychain;
    monitors.clear();
    model = std::make_unique<MacAppModel>(
        makeTestClient(service, limits), std::move(vaultFake), std::move(tunnelFake),
        std::move(installerFake), store.get(), timing,
        [this](platform::PathMonitoring::Handler handler) {
          auto monitor = std::make_unique<FakePathMonitor>(std::move(handler));
          monitors.push_back(monitor.get());
          return monitor;
        });
    return *model;
  }

  // Stops the model and lets the tasks it started end before it goes.
  void destroyModel() {
    if (!model) return;
    tunnel->refreshGate.open();
    tunnel->disconnectGate.open();
    for (auto& [sample, gate] : tunnel->holds) gate.open();
    model->stop();
    EXPECT_TRUE(waitUntil([&] { return !model->busy() && !model->connecting(); }));
    flushTasks();
    model.reset();
  }

  // ---- For tests with a Secret Service.
  static std::optional<Secret> item(std::string_view account) {
    return CredentialStore::load(account);
  }
  static void storeSession(const MacSession& session) {
    CredentialStore::save(session.encodeText(), MacAppModel::kSessionItem);
  }
  static void storeMarker() {
    CredentialStore::save(Secret("0F6A2C44-5B7E-4D21-9C3A-7E1F00AB12CD"),
                          MacAppModel::kSetupPendingItem);
  }
  // An account the service knows, stored as this machine's session.
  MacSession storedAccount(std::optional<std::int64_t> selectedServer = std::nullopt) {
    MacSession session = testSession(service.createAccount(
        QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString()));
    session.selectedServer = selectedServer;
    storeSession(session);
    return session;
  }
  // A model started on the stored items, with a ticker too slow to interfere.
  MacAppModel& started(MacAppModel::Timing timing = slowTicker()) {
    MacAppModel& m = makeModel(timing);
    EXPECT_TRUE(run(m.start()));
    return m;
  }
  static MacAppModel::Timing slowTicker() {
    MacAppModel::Timing timing;
    timing.tick = 1h;
    return timing;
  }

  // The paths of the requests the service received, without the API prefix.
  std::vector<std::string> paths() const {
    std::vector<std::string> result;
    for (const auto& request : service.requests()) {
      result.push_back(request.path.substr(std::string("/client-portal").size()));
    }
    return result;
  }
  int count(const std::string& path) const {
    int n = 0;
    for (const auto& p : paths()) n += p == path ? 1 : 0;
    return n;
  }

  PortalTestService service;
  QTemporaryDir storeFolder;
  std::unique_ptr<platform::Preferences> store;
  bool useKeychain = true;
  // Short enough that a service that does not answer fails soon, and long
  // enough for a TLS handshake per call on a loaded machine.
  PortalClient::Limits limits = {std::chrono::milliseconds(3000), std::chrono::milliseconds(6000)};
  std::unique_ptr<MacAppModel> model;
  FakeTunnel* tunnel = nullptr;
  FakeInstaller* installer = nullptr;
  FakeVault* vault = nullptr;
  std::vector<FakePathMonitor*> monitors;
};

// A model whose keychain is the Secret Service of the test's session, empty
// at the start of each test.
class KeyringModelFixture : public ModelFixture {
 public:
  void SetUp() override {
    ModelFixture::SetUp();
    SystemCredentialVault system;
    system.remove(MacAppModel::kSessionItem);
    system.remove(MacAppModel::kSetupPendingItem);
  }

  std::vector<std::int64_t> regionIDs() const {
    std::vector<std::int64_t> ids;
    for (const MacRegion& region : model->regions()) ids.push_back(region.id);
    return ids;
  }
};

}  // namespace harbrix::testing
