#include "app/extension_preparing.h"

#include <QPointer>

#include "app/connection_failure.h"
#include "tasks/sleep.h"

namespace harbrix {

namespace {

constexpr const char* kTimedOut = "VPN setup timed out. Please try again.";

bool endsTheWait(const ExtensionStatus& state) {
  switch (state.kind()) {
    case ExtensionStatus::Kind::failed:
    case ExtensionStatus::Kind::invalidLocation:
    case ExtensionStatus::Kind::rebootRequired:
      return true;
    default:
      return false;
  }
}

}  // namespace

Task<> ExtensionPreparing::ensureReady() {
  if (state() == ExtensionStatus::ready()) co_return;
  // The owner may destroy the installer while this sleeps; the wait then ends
  // as cancelled without touching it.
  const QPointer<ExtensionPreparing> alive(this);
  // Submits nothing while a request is in flight: the loop then only waits.
  activate();
  // A monotonic deadline: a wall-clock change must neither end the wait at
  // once nor stretch it.
  const auto deadline = std::chrono::steady_clock::now() + readyDeadline_;
  for (;;) {
    const ExtensionStatus current = state();
    if (current == ExtensionStatus::ready()) {
      checkCancellation();
      co_return;
    }
    checkCancellation();
    if (endsTheWait(current) || std::chrono::steady_clock::now() >= deadline) {
      throw ConnectionFailure::activation(current.message().value_or(kTimedOut));
    }
    co_await sleepFor(kReadyPollInterval);
    if (!alive) throw CancellationError();
  }
}

}  // namespace harbrix
