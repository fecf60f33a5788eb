// System-extension requests from the app side against netextd's registry.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <charconv>
#include <fstream>
#include <memory>

#include "netextd_fixture.h"
#include "platform/netext/ne_service_connection.h"
#include "platform/sysext/os_system_extension.h"
#include "qt_event_loop.h"

namespace harbrix::platform {
namespace {

using namespace harbrix::testing;

// Reads the whole text as an unsigned decimal or gives nothing: "7" gives 7, while "", "1.2.3"
// (from_chars stops at the dot, so end falls short) and "5s" give nullopt.
std::optional<std::uint64_t> parseVersion(const QString& text) {
  const std::string s = text.toStdString();
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Records every callback; answers the replacement question with the app's
// rule: same identifier on both sides and a new version at least the old one.
class Delegate final : public OSSystemExtensionRequestDelegate {
 public:
  // The request the delegate was attached to; each callback compares its argument's address with
  // it.
  const OSSystemExtensionRequest* request = nullptr;
  // Both versions as passed to the replacement question; left empty when no question was asked.
  std::optional<OSSystemExtensionProperties> existing, replacement;
  std::optional<OSSystemExtensionRequestResult> finished;
  std::optional<PlatformError> failed;
  bool wrongRequest = false;

  // Done on either outcome; spinUntil waits for this.
  bool done() const { return finished || failed; }

  OSSystemExtensionReplacementAction actionForReplacingExtension(
      const OSSystemExtensionRequest& r, const OSSystemExtensionProperties& e,
      const OSSystemExtensionProperties& n) override {
    // Sticky: once any callback names another request it stays true for the test to see.
    wrongRequest |= &r != request;
    existing = e;
    replacement = n;
    // The rule: replace only when both sides carry the test identifier, both versions parse and
    // the new one is not lower; e.g. 8 over 7 replaces, 7 over 8 or anything with "1.2.3" cancels.
    auto old = parseVersion(e.bundleVersion), fresh = parseVersion(n.bundleVersion);
    const bool ok = e.bundleIdentifier == kTestExtensionId &&
                    n.bundleIdentifier == kTestExtensionId && old && fresh && *fresh >= *old;
    return ok ? OSSystemExtensionReplacementAction::replace
              : OSSystemExtensionReplacementAction::cancel;
  }
  void requestNeedsUserApproval(const OSSystemExtensionRequest& r) override {
    wrongRequest |= &r != request;
  }
  void requestDidFinish(const OSSystemExtensionRequest& r,
                        OSSystemExtensionRequestResult result) override {
    wrongRequest |= &r != request;
    finished = result;
  }
  void requestDidFail(const OSSystemExtensionRequest& r, const PlatformError& error) override {
    wrongRequest |= &r != request;
    failed = error;
  }
};

// Each test talks to its own netextd in a temporary directory through one NEServiceConnection
// shared by the managers that submit() makes.
class SystemExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    if (!isRoot()) GTEST_SKIP() << "the registry accepts only root-owned executables; needs root";
    daemon_ = std::make_unique<NetextdProcess>(dir_.path());
    ASSERT_TRUE(daemon_->running());
    service_ = std::make_shared<NEServiceConnection>(
        QString::fromStdString(daemon_->socketPath().string()), QString(kTestAppId));
  }

  // Submits a request for the extension of a bundle with `version`; waits for its end.
  std::unique_ptr<Delegate> submit(bool activation, const nlohmann::json& version = "1",
                                   bool withExtension = true) {
    // Counts bundles so each request gets a fresh App1, App2 and so on.
    const std::string name = "App" + std::to_string(++bundles_);
    auto bundle = makeAppBundle(dir_.path(), name, kTestExtensionId, version);
    // Dropping Contents/Library leaves a bundle with no extension, for the missing-extension case.
    if (!withExtension) std::filesystem::remove_all(bundle / "Contents" / "Library");
    OSSystemExtensionManager manager(service_, bundle);
    auto request = activation ? OSSystemExtensionRequest::activationRequest(kTestExtensionId)
                              : OSSystemExtensionRequest::deactivationRequest(kTestExtensionId);
    auto delegate = std::make_unique<Delegate>();
    delegate->request = request.get();
    request->setDelegate(delegate.get());
    manager.submitRequest(request);
    // The outcome must arrive later, not within submitRequest; spinUntil then runs the loop until
    // a callback ends it.
    EXPECT_FALSE(delegate->done());
    EXPECT_TRUE(spinUntil([&] { return delegate->done(); }));
    EXPECT_FALSE(delegate->wrongRequest);
    return delegate;
  }

  // Reads the version of the copy in netextd's registry, or "" when none is installed; a numeric
  // CFBundleVersion comes back as its text, e.g. 9 as "9".
  std::string installedVersion() {
    RawClient raw(daemon_->socketPath());
    std::ifstream in(daemon_->registryDir() / (std::string(kTestExtensionId) + ".systemextension") /
                     "Info.json");
    if (!in) return "";
    auto info = nlohmann::json::parse(in, nullptr, false);
    return info["CFBundleVersion"].is_string() ? info["CFBundleVersion"].get<std::string>()
                                               : info["CFBundleVersion"].dump();
  }

  TempDir dir_;
  std::unique_ptr<NetextdProcess> daemon_;
  std::shared_ptr<NEServiceConnection> service_;
  int bundles_ = 0;
};

// One request at a time: activation installs 7 with no replacement question, deactivation removes
// it, a second deactivation fails with code 4, and so does activating a bundle with no extension.
TEST_F(SystemExtensionTest, ActivationCopiesTheExtensionAndDeactivationRemovesIt) {
  auto first = submit(true, "7");
  EXPECT_EQ(first->finished, OSSystemExtensionRequestResult::completed);
  EXPECT_FALSE(first->existing);  // nothing installed: no question
  EXPECT_EQ(installedVersion(), "7");

  auto removal = submit(false);
  EXPECT_EQ(removal->finished, OSSystemExtensionRequestResult::completed);
  EXPECT_EQ(installedVersion(), "");

  auto again = submit(false);
  ASSERT_TRUE(again->failed);
  EXPECT_EQ(again->failed->domain, kOSSystemExtensionErrorDomain);
  EXPECT_EQ(again->failed->code, 4);

  auto missing = submit(true, "1", false);
  ASSERT_TRUE(missing->failed);
  EXPECT_EQ(missing->failed->code, 4);
}

// The delegate is asked with both versions and its rule decides; a cancelled replacement fails
// with code 11 and leaves the installed copy.
TEST_F(SystemExtensionTest, ReplacementAsksWithBothCopiesAndFollowsTheAnswer) {
  struct Case {
    nlohmann::json installed;
    nlohmann::json offered;
    bool replaced;
  };
  const Case cases[] = {
      {"7", "7", true},       // equal versions replace
      {"7", "8", true},       // higher replaces
      {"8", "7", false},      // lower is cancelled
      {"7", "1.2.3", false},  // unparsable new version
      {"1.2.3", "7", false},  // unparsable installed version
      {"7", 9, true},         // a number in Info.json is offered as its text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed.dump() + " -> " + c.offered.dump());
    // Start from the installed version: deactivate whatever is there first.
    submit(false);
    ASSERT_EQ(submit(true, c.installed)->finished, OSSystemExtensionRequestResult::completed);
    auto d = submit(true, c.offered);
    // An installed copy exists, so the question must be asked, with both sides filled.
    ASSERT_TRUE(d->existing && d->replacement);
    EXPECT_EQ(d->existing->bundleIdentifier, kTestExtensionId);
    EXPECT_EQ(d->replacement->bundleIdentifier, kTestExtensionId);
    // The installed version as text: a JSON string as is, anything else as its JSON dump.
    EXPECT_EQ(d->existing->bundleVersion.toStdString(),
              c.installed.is_string() ? c.installed.get<std::string>() : c.installed.dump());
    EXPECT_EQ(d->replacement->bundleVersion.toStdString(),
              c.offered.is_string() ? c.offered.get<std::string>() : c.offered.dump());
    if (c.replaced) {
      EXPECT_EQ(d->finished, OSSystemExtensionRequestResult::completed);
      EXPECT_EQ(installedVersion(), d->replacement->bundleVersion.toStdString());
    } else {
      ASSERT_TRUE(d->failed);
      EXPECT_EQ(d->failed->domain, kOSSystemExtensionErrorDomain);
      EXPECT_EQ(d->failed->code, 11);
      EXPECT_EQ(installedVersion(), d->existing->bundleVersion.toStdString());
    }
  }
}

}  // namespace
}  // namespace harbrix::platform
