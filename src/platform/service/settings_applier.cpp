/*
 * Runs a tunnel's network changes on the NetworkWorker's thread while completions come back on the
 * service loop. The backend lives in a Shared block captured by each worker job, so it outlives
 * the applier until those jobs have run, and is made by the factory on the first apply. apply
 * races the worker's result against a steady_timer of bound_, with an atomic flag letting one side
 * win; teardown and a timed-out apply queue a backend teardown behind what the worker already
 * holds.
 */
#include "platform/service/settings_applier.h"

#include <fcntl.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>

namespace harbrix::platform {

// Shared between the loop and the worker: the backend is touched only on the
// worker, and outlives the applier until its teardown ran.
struct SettingsApplier::Shared {
  TunnelNetworkBackendFactory factory;
  std::uint32_t providerUid = 0;
  std::unique_ptr<TunnelNetworkBackend> backend;
};

SettingsApplier::SettingsApplier(asio::io_context& loop, NetworkWorker& worker,
                                 TunnelNetworkBackendFactory factory, std::uint32_t providerUid,
                                 std::chrono::milliseconds bound)
    : loop_(loop), worker_(worker), bound_(bound), shared_(std::make_shared<Shared>()) {
  shared_->factory = std::move(factory);
  shared_->providerUid = providerUid;
}

SettingsApplier::~SettingsApplier() {
  teardown();
}

// done is posted only after the worker ran the teardown, so it runs with the backend gone; without
// done nothing comes back to the loop.
void SettingsApplier::teardown(std::function<void()> done) {
  worker_.submit([shared = shared_, done = std::move(done), &loop = loop_]() mutable {
    if (shared->backend) shared->backend->teardown();
    shared->backend.reset();
    if (done) asio::post(loop, std::move(done));
  });
}

void SettingsApplier::apply(std::optional<TunnelNetworkSettings> settings, Completion completion) {
  // Removal queues the teardown and reports success with no descriptor at once, without waiting
  // for the teardown to finish.
  if (!settings) {
    teardown();
    asio::post(loop_,
               [completion = std::move(completion)] { completion(std::nullopt, UniqueFd()); });
    return;
  }
  // Whichever of the worker's result and the timer comes first completes.
  struct Race {
    // exchange(true) lets only the first of the timer and the worker's result through, so the
    // completion runs once.
    std::atomic<bool> done{false};
    Completion completion;
    std::unique_ptr<asio::steady_timer> timer;
  };
  auto race = std::make_shared<Race>();
  race->completion = std::move(completion);
  race->timer = std::make_unique<asio::steady_timer>(loop_, bound_);
  race->timer->async_wait([race, shared = shared_, &worker = worker_](const asio::error_code& ec) {
    // ec is set when the worker's result cancelled the timer.
    if (ec || race->done.exchange(true)) return;
    // The late apply finishes on the worker before this runs, and is undone.
    worker.submit([shared] {
      if (shared->backend) shared->backend->teardown();
      shared->backend.reset();
    });
    race->completion(
        makeError(NEVPNError::connectionFailed, "network settings were not applied in time"),
        UniqueFd());
  });
  worker_.submit([race, shared = shared_, settings = std::move(*settings), &loop = loop_] {
    std::string error;
    if (!shared->backend) shared->backend = shared->factory(shared->providerUid);
    bool ok = shared->backend->apply(settings, &error);
    UniqueFd fd;
    if (ok) {
      // A close-on-exec duplicate for the provider while the backend keeps its own; with no device
      // tunFd gives -1, fcntl fails, and success turns into an error.
      fd.reset(::fcntl(shared->backend->tunFd(), F_DUPFD_CLOEXEC, 0));
      if (!fd) {
        ok = false;
        error = "no tunnel device";
      }
    }
    // If the timer already won, this result is dropped, and the teardown the timer queued behind
    // this job undoes the settings.
    asio::post(loop, [race, ok, owned = std::move(fd), error]() mutable {
      if (race->done.exchange(true)) return;
      race->timer->cancel();
      if (!ok) {
        race->completion(
            makeError(NEVPNError::configurationInvalid, "network settings refused: " + error),
            UniqueFd());
        return;
      }
      race->completion(std::nullopt, std::move(owned));
    });
  });
}

}  // namespace harbrix::platform
