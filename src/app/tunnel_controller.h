#pragma once
// The app's one user of the VPN profiles: finds the app's profile (the one
// whose provider is the extension), writes and saves it, starts the tunnel with
// the configuration text, stops it, removes the profile, reads the connection
// status and samples the tunnel's byte counters into rates.
//
// Main thread only. `busy` makes refresh, connectTunnel, disconnectTunnel and
// removeOwnedProfile exclusive; sample runs beside them. Thrown: Failure,
// MacPolicy::Failure (envelope check, two owned profiles), CancellationError
// and PlatformFailure (the platform's own errors, unchanged).
// Destroying the controller while an operation waits ends that operation as
// cancelled (a sample just ends) without touching the controller.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/tunnel_driving.h"
#include "platform/netext/ne_service_connection.h"
#include "platform/netext/ne_tunnel_provider_manager.h"
#include "shared/hrx_transfer.h"

namespace harbrix {

class TunnelController : public TunnelDriving {
  Q_OBJECT

 public:
  class Failure : public std::exception {
   public:
    enum class Case {
      busy,      // another profile operation runs, or the profile's state forbids this one
      notReady,  // the extension is not ready
    };
    explicit Failure(Case c) noexcept : case_(c) {}
    static Failure busy() noexcept { return Failure(Case::busy); }
    static Failure notReady() noexcept { return Failure(Case::notReady); }
    Case kind() const noexcept { return case_; }
    const char* what() const noexcept override;
    friend bool operator==(const Failure& a, const Failure& b) noexcept {
      return a.case_ == b.case_;
    }

   private:
    Case case_;
  };

  // The last counter sample and when it was taken, in seconds of a monotonic clock.
  struct Sample {
    HRXTransfer transfer;
    double time = 0;
  };

  // Seconds of a clock that does not jump with the wall clock.
  using Clock = std::function<double()>;

  static constexpr std::chrono::milliseconds kCounterLimit{2000};
  static constexpr const char* kServerAddress = "Harbrix";
  static constexpr const char* kDescription = "Harbrix App";

  // `service` defaults to the process's connection to the VPN service. The
  // counter limit and the clock are for tests.
  explicit TunnelController(std::shared_ptr<platform::NEServiceConnection> service = nullptr,
                            std::chrono::milliseconds counterLimit = kCounterLimit,
                            Clock clock = {}, QObject* parent = nullptr);
  ~TunnelController() override;

  bool busy() const { return busy_; }
  // The app's profile as last loaded.
  const std::shared_ptr<platform::NETunnelProviderManager>& manager() const { return manager_; }
  platform::NEVPNStatus status() const override { return status_; }
  double uploadMbps() const override { return uploadMbps_; }
  double downloadMbps() const override { return downloadMbps_; }
  const std::optional<Sample>& previous() const { return previous_; }
  bool counterInFlight() const { return counterInFlight_; }

  Task<> refresh() override;
  Task<> sample() override;
  Task<> connectTunnel(Secret configuration, bool extensionReady) override;
  Task<> disconnectTunnel() override;
  Task<> removeOwnedProfile() override;

 private:
  class BusyScope;

  Task<std::shared_ptr<platform::NETunnelProviderManager>> loadOwned();
  const std::shared_ptr<platform::NEServiceConnection>& service();
  void claimBusy();
  void setStatus(platform::NEVPNStatus status);
  void setRates(double upload, double download);
  // Rates 0 and no previous sample: the counters are absent or unusable.
  void forgetCounters();

  std::shared_ptr<platform::NEServiceConnection> service_;
  std::chrono::milliseconds counterLimit_;
  Clock clock_;

  bool busy_ = false;
  std::shared_ptr<platform::NETunnelProviderManager> manager_;
  platform::NEVPNStatus status_ = platform::NEVPNStatus::disconnected;
  double uploadMbps_ = 0;
  double downloadMbps_ = 0;
  std::optional<Sample> previous_;
  bool counterInFlight_ = false;
};

}  // namespace harbrix

template <>
struct std::hash<harbrix::TunnelController::Failure> {
  std::size_t operator()(const harbrix::TunnelController::Failure& f) const noexcept {
    return std::hash<int>{}(static_cast<int>(f.kind()));
  }
};
