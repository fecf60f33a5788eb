// The action wrapper: one operation at a time, and exactly one message for a
// failure (none for a cancellation). The background refresh runs through it
// in a task of its own, which foreground operations cancel and wait for first.

#include "app/connection_failure.h"
#include "app/mac_app_model.h"
#include "portal/credential_store.h"
#include "portal/portal_failure.h"

namespace harbrix {

namespace {

constexpr const char* kKeychainText =
    "Could not securely save or read your account. Keep your recovery code and contact support.";
constexpr const char* kGeneralText =
    "Could not complete this action. Please retry or contact Help Desk.";

bool isUp(platform::NEVPNStatus status) {
  return status == platform::NEVPNStatus::connecting ||
         status == platform::NEVPNStatus::connected || status == platform::NEVPNStatus::reasserting;
}

// How the wrapper answers one failure of a work.
enum class Reaction { silent, unauthorized, text };

}  // namespace

Task<> MacAppModel::runWork(bool background, Work work) {
  // Tested and set without a wait in between: two works never run together.
  if (busy_ || isCancelled()) co_return;
  setRefreshingInBackground(background);
  setBusy(true);
  if (!background) setError(std::nullopt);

  Reaction reaction = Reaction::silent;
  std::string text;
  try {
    co_await work();
  } catch (const CancellationError&) {
    reaction = Reaction::silent;
  } catch (const PortalFailure& failure) {
    if (isCancelled()) {
      reaction = Reaction::silent;
    } else if (failure.kind() == PortalFailure::Case::unauthorized) {
      reaction = Reaction::unauthorized;
      text = failure.errorDescription();
    } else {
      reaction = Reaction::text;
      text = failure.errorDescription();
    }
  } catch (const ConnectionFailure& failure) {
    reaction = Reaction::text;
    text = failure.errorDescription();
  } catch (const CredentialStore::Failure&) {
    reaction = Reaction::text;
    text = kKeychainText;
  } catch (...) {
    reaction = Reaction::text;
    text = kGeneralText;
  }

  if (reaction == Reaction::unauthorized) {
    invalidateConnectionIntent();
    if (isUp(tunnel_->status())) {
      try {
        co_await tunnel_->disconnectTunnel();
      } catch (...) {
        // The text below is what the user needs to act on.
      }
    }
  }
  if (reaction != Reaction::silent) setError(std::move(text));
  setBusy(false);
  setRefreshingInBackground(false);
}

Task<> MacAppModel::pollInBackground(Work work) {
  if (!session_ || busy_ || backgroundTask_) co_return;
  const QUuid intent = QUuid::createUuid();
  backgroundIntent_ = intent;
  backgroundTask_ = spawn([this, work = std::move(work)]() -> Task<> {
    Work background = work;
    co_await runWork(true, std::move(background));
  });
  // A copy: cancelBackgroundRefresh may clear the field meanwhile.
  const TaskHandle task = backgroundTask_;
  co_await task.join();
  // Whichever waiting side resumes first clears the field; a newer refresh's
  // handle stays.
  if (backgroundIntent_ == intent) backgroundTask_ = TaskHandle();
}

Task<> MacAppModel::cancelBackgroundRefresh() {
  if (!backgroundTask_) co_return;
  const QUuid intent = backgroundIntent_;
  const TaskHandle task = backgroundTask_;
  task.cancel();
  co_await task.join();
  if (backgroundIntent_ == intent) backgroundTask_ = TaskHandle();
}

Task<> MacAppModel::refreshInBackground() {
  Work work = [this]() -> Task<> { co_await refreshAccount(); };
  co_await pollInBackground(std::move(work));
}

}  // namespace harbrix
