/*
 * Tests ExtensionInstaller without the system: the fixture's submit callback only records each
 * request in `submitted`, and each test then plays the system's delegate callbacks on the
 * installer and checks state(), request() and removing(). ensureReady() runs in a spawned task
 * through runEnsureReady, which records in an Outcome whether the wait finished, was cancelled or
 * threw a ConnectionFailure, and with what text. QTimer single-shots deliver callbacks while
 * waitForFinished turns the event loop, so they reach the installer during the wait.
 * parseBundleVersion, which the replacement decision relies on, is checked on its own, and so is
 * an installer that its owner destroys while ensureReady() waits.
 */
#include "app/extension_installer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/connection_failure.h"
#include "destroyed_in_place.h"
#include "shared/bundle_version.h"
#include "shared/mac_policy.h"
#include "tasks/task.h"
#include "test_application.h"

namespace harbrix {
namespace {

using namespace std::chrono_literals;
using platform::OSSystemExtensionProperties;
using platform::OSSystemExtensionReplacementAction;
using platform::OSSystemExtensionRequest;
using platform::OSSystemExtensionRequestResult;
using platform::PlatformError;
using Kind = OSSystemExtensionRequest::Kind;

using testing::ensureApp;

// The app's identifier and the one allowed location; make() uses them by default, so each test
// starts from an installer that may activate.
const std::string kAppID(MacPolicy::appID);
const QString kExtensionID = QString::fromUtf8(MacPolicy::providerID.data());
const std::filesystem::path kInstalled = "/Applications/Harbrix App.app";

// Stands in for the system: records what is submitted; the test plays the
// system's callbacks on the installer, which is each request's delegate.
class ExtensionInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureApp(); }

  // Nothing reaches the system: a submission is only stored, and it stays in flight until the test
  // calls a delegate method on the installer. The 60-second default deadline keeps the wait tests
  // from timing out unless a test passes a shorter one.
  std::unique_ptr<ExtensionInstaller> make(ExtensionInstaller::AppBundle bundle = {kAppID,
                                                                                   kInstalled},
                                           std::chrono::milliseconds deadline = 60s) {
    return std::make_unique<ExtensionInstaller>(
        std::move(bundle),
        [this](std::shared_ptr<OSSystemExtensionRequest> request) {
          submitted.push_back(std::move(request));
        },
        deadline);
  }

  // The last submitted request, checked to be of `kind` for the extension.
  const OSSystemExtensionRequest& last(Kind kind) {
    EXPECT_FALSE(submitted.empty());
    const auto& request = *submitted.back();
    EXPECT_EQ(request.kind(), kind);
    EXPECT_EQ(request.identifier(), kExtensionID);
    return request;
  }

  // Runs ensureReady() in a task; the failure it ended with, if any.
  struct Outcome {
    bool finished = false;
    bool cancelled = false;
    std::optional<std::string> failure;
  };
  // The task holds references to both arguments, so each test keeps the installer and the Outcome
  // alive until the task has finished.
  static TaskHandle runEnsureReady(ExtensionInstaller& installer, Outcome& outcome) {
    return spawn([&installer, &outcome]() -> Task<> {
      try {
        co_await installer.ensureReady();
      } catch (const CancellationError&) {
        outcome.cancelled = true;
      } catch (const ConnectionFailure& failure) {
        outcome.failure = failure.errorDescription();
      }
      // Set after either caught failure, so `finished` without `failure` or `cancelled` means the
      // wait ended ready.
      outcome.finished = true;
    });
  }

  std::vector<std::shared_ptr<OSSystemExtensionRequest>> submitted;
};

TEST_F(ExtensionInstallerTest, ActivationAndRemovalFollowEveryCallback) {
  auto installer = make();
  QSignalSpy changes(installer.get(), &ExtensionPreparing::changes);
  EXPECT_EQ(installer->state(), ExtensionStatus::idle());
  EXPECT_EQ(installer->request(), nullptr);
  EXPECT_FALSE(installer->removing());

  installer->activate();
  // Submission is checked through the stored requests, so the size of 1 below shows that this
  // second call did nothing.
  installer->activate();  // one request at a time: the second call changes nothing
  ASSERT_EQ(submitted.size(), 1u);
  const auto& activation = last(Kind::activation);
  EXPECT_EQ(activation.delegate(), installer.get());
  EXPECT_EQ(installer->request().get(), &activation);
  EXPECT_EQ(installer->state(), ExtensionStatus::activating());
  EXPECT_FALSE(installer->removing());
  EXPECT_EQ(changes.count(), 1);

  // The approval callback changes the state but keeps the request, so a deactivate() made now is
  // refused.
  installer->requestNeedsUserApproval(activation);
  EXPECT_EQ(installer->state(), ExtensionStatus::awaitingApproval());
  EXPECT_EQ(installer->request().get(), &activation);  // still in flight
  installer->deactivate();                             // refused while a request is in flight
  EXPECT_EQ(submitted.size(), 1u);

  installer->requestDidFinish(activation, OSSystemExtensionRequestResult::completed);
  EXPECT_EQ(installer->state(), ExtensionStatus::ready());
  EXPECT_EQ(installer->request(), nullptr);

  installer->deactivate();
  ASSERT_EQ(submitted.size(), 2u);
  const auto& removal = last(Kind::deactivation);
  EXPECT_EQ(installer->state(), ExtensionStatus::deactivating());
  EXPECT_TRUE(installer->removing());
  installer->requestDidFinish(removal, OSSystemExtensionRequestResult::completed);
  EXPECT_EQ(installer->state(), ExtensionStatus::idle());
  EXPECT_EQ(installer->request(), nullptr);
  // removing() describes the last submission, so it stays true after the removal finishes and
  // turns false only at the next activate().
  EXPECT_TRUE(installer->removing());  // kept until the next submission

  installer->activate();
  EXPECT_FALSE(installer->removing());
  installer->requestDidFail(last(Kind::activation),
                            PlatformError{platform::kOSSystemExtensionErrorDomain, 4, "not found"});
  EXPECT_EQ(installer->state(), ExtensionStatus::failed(4));
  EXPECT_EQ(installer->request(), nullptr);

  installer->activate();  // failed is left by the next submission
  EXPECT_EQ(installer->state(), ExtensionStatus::activating());
  installer->requestDidFail(last(Kind::activation),
                            PlatformError{platform::kNEVPNErrorDomain, 5, "service unreachable"});
  // The error comes from the VPN domain rather than the system-extension domain, so the failure
  // carries no code and its message leaves out the code.
  EXPECT_EQ(installer->state(), ExtensionStatus::failed(std::nullopt));
  EXPECT_EQ(
      installer->state().message(),
      "macOS could not activate or remove the Harbrix VPN extension. Please contact Help Desk.");
  // Two activations, one removal and two more activations were asked for, but the repeated
  // activate() was refused: 1 + 1 + 2 = 4.
  EXPECT_EQ(submitted.size(), 4u);
  // The nine changes are activating, awaitingApproval, ready, deactivating, idle, activating,
  // failed(4), activating and failed(nullopt); the refused calls emit nothing.
  EXPECT_EQ(changes.count(), 9);  // one per change of state
}

TEST_F(ExtensionInstallerTest, ActivatesOnlyTheAppWithItsIdentifierDirectlyInApplications) {
  struct Case {
    std::optional<std::string> identifier;
    std::filesystem::path location;
    bool allowed;
  };
  // The path is compared as written: a trailing slash is accepted, but a subfolder, another
  // "Applications", a different case, ".." or a relative path is refused. The identifier must
  // match exactly, and a missing identifier is refused.
  const std::vector<Case> cases = {
      {kAppID, "/Applications/Harbrix App.app", true},
      {kAppID, "/Applications/Harbrix App.app/", true},
      {kAppID, "/Applications/Utilities/Harbrix App.app", false},
      {kAppID, "/Users/ana/Applications/Harbrix App.app", false},
      {kAppID, "/Volumes/Harbrix/Harbrix App.app", false},
      {kAppID, "/home/ana/build/Harbrix App.app", false},
      {kAppID, "/applications/Harbrix App.app", false},
      {kAppID, "/Applications/../Applications/Harbrix App.app", false},
      {kAppID, "Applications/Harbrix App.app", false},
      {"us.zemlo.harbrix.macos.tunnel", "/Applications/Harbrix App.app", false},
      {"US.ZEMLO.HARBRIX.MACOS", "/Applications/Harbrix App.app", false},
      {std::nullopt, "/Applications/Harbrix App.app", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location.string() + " " + c.identifier.value_or("(no identifier)"));
    // Cleared for each case, so the size checks count only this case's submissions.
    submitted.clear();
    auto installer = make({c.identifier, c.location});
    installer->activate();
    if (c.allowed) {
      EXPECT_EQ(installer->state(), ExtensionStatus::activating());
      EXPECT_EQ(submitted.size(), 1u);
    } else {
      EXPECT_EQ(installer->state(), ExtensionStatus::invalidLocation());
      EXPECT_TRUE(submitted.empty());
      EXPECT_EQ(installer->request(), nullptr);
      // Removal checks neither identifier nor location.
      installer->deactivate();
      EXPECT_EQ(installer->state(), ExtensionStatus::deactivating());
      EXPECT_EQ(submitted.size(), 1u);
    }
  }
}

// Callbacks are matched to the current request by identity, so the first request, ended by its
// failure and then replaced, can no longer move the state.
TEST_F(ExtensionInstallerTest, CallbacksForAnEarlierRequestAreIgnored) {
  auto installer = make();
  installer->activate();
  const auto first = submitted.back();
  installer->requestDidFail(*first,
                            PlatformError{platform::kOSSystemExtensionErrorDomain, 13, "no"});
  installer->activate();
  const auto second = submitted.back();
  ASSERT_NE(first, second);

  installer->requestNeedsUserApproval(*first);
  installer->requestDidFinish(*first, OSSystemExtensionRequestResult::completed);
  installer->requestDidFail(*first,
                            PlatformError{platform::kOSSystemExtensionErrorDomain, 1, "no"});
  EXPECT_EQ(installer->state(), ExtensionStatus::activating());
  EXPECT_EQ(installer->request(), second);

  // Another object that equals the current request is still not that request.
  OSSystemExtensionRequest lookalike(Kind::activation, kExtensionID);
  installer->requestDidFinish(lookalike, OSSystemExtensionRequestResult::completed);
  EXPECT_EQ(installer->state(), ExtensionStatus::activating());

  installer->requestDidFinish(*second, OSSystemExtensionRequestResult::completed);
  EXPECT_EQ(installer->state(), ExtensionStatus::ready());
  // Once a request has finished, request() is cleared, so a failure reported for it afterwards
  // leaves the state ready.
  installer->requestDidFail(*second,
                            PlatformError{platform::kOSSystemExtensionErrorDomain, 1, "late"});
  EXPECT_EQ(installer->state(), ExtensionStatus::ready());
}

TEST_F(ExtensionInstallerTest, RestartRequiredIsFinal) {
  // Both kinds of request end in rebootRequired when the system reports completion after a reboot.
  for (const bool removal : {false, true}) {
    SCOPED_TRACE(removal ? "removal" : "activation");
    submitted.clear();
    auto installer = make();
    if (removal) {
      installer->deactivate();
    } else {
      installer->activate();
    }
    installer->requestDidFinish(*submitted.back(),
                                OSSystemExtensionRequestResult::willCompleteAfterReboot);
    EXPECT_EQ(installer->state(), ExtensionStatus::rebootRequired());
    EXPECT_EQ(installer->request(), nullptr);

    // Neither call submits anything, and the state stays rebootRequired, as the checks below show.
    installer->activate();
    installer->deactivate();
    EXPECT_EQ(submitted.size(), 1u);
    EXPECT_EQ(installer->state(), ExtensionStatus::rebootRequired());

    Outcome outcome;
    auto task = runEnsureReady(*installer, outcome);
    QCoreApplication::processEvents();
    EXPECT_TRUE(task.isFinished());  // no 0.1-second step was taken
    // ensureReady() fails at once with the state's own message and submits no activation.
    EXPECT_EQ(outcome.failure, ExtensionStatus::rebootRequired().message());
    EXPECT_EQ(submitted.size(), 1u);
  }
}

TEST_F(ExtensionInstallerTest, ReplacesOnlyTheExtensionWithAnEqualOrHigherBundleVersion) {
  struct Case {
    const char* existingID;
    const char* existingVersion;
    const char* newID;
    const char* newVersion;
    OSSystemExtensionReplacementAction action;
  };
  constexpr auto replace = OSSystemExtensionReplacementAction::replace;
  constexpr auto cancel = OSSystemExtensionReplacementAction::cancel;
  const char* ext = "us.zemlo.harbrix.macos.tunnel";
  // A copy is replaced only when both identifiers equal the extension's and both bundle versions
  // parse, with the new one not lower. Here "+7" and "007" both parse to 7 (equal, so replace),
  // "-0" and "0" both to 0, and "18446744073709551616" does not fit in 64 bits, so it does not
  // parse and the answer is cancel.
  const std::vector<Case> cases = {
      {ext, "7", ext, "7", replace},
      {ext, "7", ext, "8", replace},
      {ext, "8", ext, "7", cancel},
      {ext, "1.2.3", ext, "7", cancel},
      {ext, "7", ext, "1.2.3", cancel},
      {ext, "", ext, "7", cancel},
      {ext, "7", ext, "", cancel},
      {ext, "-0", ext, "0", replace},
      {ext, "+7", ext, "007", replace},
      {ext, "18446744073709551615", ext, "18446744073709551615", replace},
      {ext, "7", ext, "18446744073709551616", cancel},
      {"us.zemlo.other", "7", ext, "7", cancel},
      {ext, "7", "us.zemlo.other", "7", cancel},
      {ext, "7", "US.ZEMLO.HARBRIX.MACOS.TUNNEL", "7", cancel},
  };
  auto installer = make();
  installer->activate();
  // One in-flight request serves every case, because the answer depends only on the two property
  // sets.
  const auto request = submitted.back();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.existingID) + " " + c.existingVersion + " -> " + c.newID + " " +
                 c.newVersion);
    // The short version is never consulted.
    const OSSystemExtensionProperties existing{c.existingID, c.existingVersion, "9.9"};
    const OSSystemExtensionProperties replacement{c.newID, c.newVersion, "1.0"};
    EXPECT_EQ(installer->actionForReplacingExtension(*request, existing, replacement), c.action);
  }
  // The question is answered for any request and changes no state.
  OSSystemExtensionRequest other(Kind::activation, kExtensionID);
  // Empty short versions and a request the installer never submitted still give replace, since
  // only the identifiers and bundle versions count.
  EXPECT_EQ(installer->actionForReplacingExtension(other, {ext, "7", ""}, {ext, "7", ""}), replace);
  EXPECT_EQ(installer->state(), ExtensionStatus::activating());
}

TEST(BundleVersionTest, ReadsAnUnsignedDecimalWithAnOptionalSign) {
  // Accepted: an optional single sign and then ASCII digits only, where a minus sign is allowed
  // only for zero ("-000" gives 0, "-1" gives nothing). The value must fit in an unsigned 64-bit
  // integer, whose largest value is 18446744073709551615. Spaces, dots, letters, a hex prefix and
  // digits outside ASCII are all refused.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"7", 7},
      {"0042", 42},
      {"+7", 7},
      {"-0", 0},
      {"-000", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-7", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"1.2.3", std::nullopt},
      {"7a", std::nullopt},
      {"0x7", std::nullopt},
      {"\xd9\xa7", std::nullopt},  // a digit of another script
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE("\"" + text + "\"");
    EXPECT_EQ(parseBundleVersion(text), expected);
  }
}

TEST_F(ExtensionInstallerTest, EnsureReadyReturnsAtOnceWhenReady) {
  auto installer = make();
  installer->activate();
  installer->requestDidFinish(*submitted.back(), OSSystemExtensionRequestResult::completed);
  ASSERT_EQ(installer->state(), ExtensionStatus::ready());

  Outcome outcome;
  auto task = runEnsureReady(*installer, outcome);
  QCoreApplication::processEvents();
  EXPECT_TRUE(task.isFinished());
  EXPECT_TRUE(outcome.finished);
  EXPECT_FALSE(outcome.failure);
  // The single request is the earlier activation, so the wait added none.
  EXPECT_EQ(submitted.size(), 1u);  // nothing submitted
}

TEST_F(ExtensionInstallerTest, EnsureReadyFailsAtOnceOnAnInvalidLocation) {
  auto installer = make({kAppID, "/Applications/Utilities/Harbrix App.app"});
  Outcome outcome;
  auto task = runEnsureReady(*installer, outcome);
  QCoreApplication::processEvents();
  EXPECT_TRUE(task.isFinished());
  EXPECT_EQ(outcome.failure,
            "Move Harbrix App to Applications and open it from there, then try again.");
  // The location is checked before any submission, so the wait fails with the move text and
  // submits nothing.
  EXPECT_TRUE(submitted.empty());
}

TEST_F(ExtensionInstallerTest, EnsureReadySubmitsOnceAndWaitsThroughApproval) {
  auto installer = make();
  Outcome outcome;
  auto task = runEnsureReady(*installer, outcome);
  // The timers fire while waitForFinished turns the event loop, so the callbacks reach the
  // installer while the task waits.
  QTimer::singleShot(150ms, [&] {
    ASSERT_EQ(submitted.size(), 1u);
    installer->requestNeedsUserApproval(*submitted.back());
  });
  QTimer::singleShot(350ms, [&] {
    // At 350 ms the state is awaitingApproval and the wait is still going, so approval alone does
    // not end ensureReady().
    EXPECT_FALSE(outcome.finished);
    installer->requestDidFinish(*submitted.back(), OSSystemExtensionRequestResult::completed);
  });
  ASSERT_TRUE(waitForFinished(task, 10s));
  EXPECT_TRUE(outcome.finished);
  EXPECT_FALSE(outcome.failure);
  EXPECT_FALSE(outcome.cancelled);
  EXPECT_EQ(submitted.size(), 1u);
}

TEST_F(ExtensionInstallerTest, EnsureReadyEndsWithTheStateOrTheTimeOut) {
  {
    SCOPED_TRACE("a failure ends the wait with its message");
    auto installer = make();
    Outcome outcome;
    auto task = runEnsureReady(*installer, outcome);
    QTimer::singleShot(150ms, [&] {
      installer->requestDidFail(
          *submitted.back(), PlatformError{platform::kOSSystemExtensionErrorDomain, 9, "invalid"});
    });
    ASSERT_TRUE(waitForFinished(task, 10s));
    EXPECT_EQ(outcome.failure,
              "macOS could not activate or remove the Harbrix VPN extension (system extension "
              "error 9). Please contact Help Desk.");
  }
  {
    SCOPED_TRACE("the deadline passes while approval is awaited: the approval message");
    submitted.clear();
    // The 300-ms deadline passes while the state is still awaitingApproval, so the failure text is
    // that state's message, not the time-out text.
    auto installer = make({kAppID, kInstalled}, 300ms);
    Outcome outcome;
    auto task = runEnsureReady(*installer, outcome);
    QTimer::singleShot(50ms, [&] { installer->requestNeedsUserApproval(*submitted.back()); });
    ASSERT_TRUE(waitForFinished(task, 10s));
    EXPECT_EQ(outcome.failure, ExtensionStatus::awaitingApproval().message());
  }
  {
    SCOPED_TRACE("a removal in flight that ends idle: the time-out text");
    submitted.clear();
    auto installer = make({kAppID, kInstalled}, 300ms);
    // The removal is in flight before the wait starts; once it finishes idle, the wait submits no
    // activation of its own and ends with the time-out text.
    installer->deactivate();
    Outcome outcome;
    auto task = runEnsureReady(*installer, outcome);
    QTimer::singleShot(50ms, [&] {
      installer->requestDidFinish(*submitted.back(), OSSystemExtensionRequestResult::completed);
    });
    ASSERT_TRUE(waitForFinished(task, 10s));
    EXPECT_EQ(outcome.failure, "VPN setup timed out. Please try again.");
    EXPECT_EQ(submitted.size(), 1u);  // the wait submitted no activation of its own
    EXPECT_EQ(installer->state(), ExtensionStatus::idle());
  }
}

// Counts the looks that ensureReady() takes at the state: one per step.
class LookCountingInstaller final : public ExtensionInstaller {
 public:
  using ExtensionInstaller::ExtensionInstaller;
  // Each call to state() is counted, so the count shows how many steps the wait has taken.
  ExtensionStatus state() const override {
    ++looks;
    return ExtensionInstaller::state();
  }
  mutable int looks = 0;
};

TEST_F(ExtensionInstallerTest, CancellingEnsureReadyEndsTheWaitWithinOneStep) {
  LookCountingInstaller installer(
      {kAppID, kInstalled},
      [this](std::shared_ptr<OSSystemExtensionRequest> request) {
        submitted.push_back(std::move(request));
      },
      60s);
  Outcome outcome;
  auto task = runEnsureReady(installer, outcome);
  int looksAtCancel = 0;
  // Cancelled at 250 ms, long before the 60-second deadline, so only the cancel can end the wait.
  QTimer::singleShot(250ms, [&] {
    looksAtCancel = installer.looks;
    task.cancel();
  });
  // Far below the 60-second deadline, and at most one more step.
  ASSERT_TRUE(waitForFinished(task, 10s));
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_FALSE(outcome.failure);
  EXPECT_GE(looksAtCancel, 1) << "the wait looked at the state until the cancel";
  // If the wait had looked three times by the cancel, it may look at most four times in all: the
  // cancel takes effect within one more step.
  EXPECT_LE(installer.looks, looksAtCancel + 1);
  // Cancelling the wait does not withdraw the request: the activation submitted by the wait
  // remains in flight.
  EXPECT_EQ(installer.state(), ExtensionStatus::activating());  // the request stays in flight
}

// The owner may destroy the installer while ensureReady() waits, after
// cancelling its task or without: the wait ends as cancelled and leaves the
// installer alone.
TEST_F(ExtensionInstallerTest, AWaitOutlivingTheInstallerLeavesItAlone) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled first" : "destroyed only");
    // Destroyed in place inside the timer callback, so the memory the wait still refers to is
    // filled with the test pattern.
    testing::DestroyedInPlace<ExtensionInstaller> storage;
    auto& installer = storage.make(
        ExtensionInstaller::AppBundle{kAppID, kInstalled},
        [this](std::shared_ptr<OSSystemExtensionRequest> request) {
          submitted.push_back(std::move(request));
        },
        60s);
    Outcome outcome;
    auto task = runEnsureReady(installer, outcome);
    QTimer::singleShot(150ms, [&] {
      // When cancel is false, only destroying the installer ends the wait, which must still end as
      // cancelled.
      if (cancel) task.cancel();
      storage.destroy();
    });
    ASSERT_TRUE(waitForFinished(task, 5s));
    EXPECT_TRUE(outcome.cancelled);
    // The storage still holds only the pattern, so nothing wrote to the installer after it was
    // destroyed.
    EXPECT_TRUE(storage.untouched());
    EXPECT_EQ(submitted.back()->delegate(), nullptr);  // no callback reaches it either
  }
}

}  // namespace
}  // namespace harbrix
