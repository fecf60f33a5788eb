#pragma once
// Applies a tunnel's network settings on the NetworkWorker within a bound.
// A call that misses the bound fails, and the teardown queued behind the late
// apply undoes it. Lives on the service loop; one per running tunnel.

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/netext/network_settings.h"
#include "platform/netext/platform_error.h"
#include "platform/service/network_worker.h"
#include "platform/service/tunnel_network_backend.h"
#include "shared/unique_fd.h"

namespace harbrix::platform {

class SettingsApplier : public std::enable_shared_from_this<SettingsApplier> {
 public:
  // On success the descriptor is a dup of the device's, for the provider.
  using Completion = std::function<void(std::optional<PlatformError>, UniqueFd)>;

  // The backend comes from `factory`, for a provider that runs as `providerUid`.
  SettingsApplier(asio::io_context& loop, NetworkWorker& worker,
                  TunnelNetworkBackendFactory factory, std::uint32_t providerUid,
                  std::chrono::milliseconds bound);
  ~SettingsApplier();  // queues the teardown

  // nullopt removes the settings. The completion runs on the loop, once.
  void apply(std::optional<TunnelNetworkSettings> settings, Completion completion);
  // Queues the removal of everything applied so far; `done` (optional) runs
  // on the loop once it is finished.
  void teardown(std::function<void()> done = nullptr);

 private:
  struct Shared;
  asio::io_context& loop_;
  NetworkWorker& worker_;
  std::chrono::milliseconds bound_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace harbrix::platform
