#pragma once
// App side of VPN profiles: the app's tunnel-provider profiles kept by
// netextd, their connection status and the provider session (start, stop,
// provider messages). Every completion runs later on the caller's Qt main
// loop (never inside the call), exactly once, so a coroutine can await it by
// resuming from the callback.

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/netext/ne_service_connection.h"
#include "platform/netext/ne_vpn_status.h"
#include "platform/netext/platform_error.h"
#include "platform/netext/tunnel_options.h"
#include "platform/netext/wire_protocol.h"

namespace harbrix::platform {

class NETunnelProviderManager;

// The tunnel-provider protocol of a profile.
struct NETunnelProviderProtocol {
  QString providerBundleIdentifier;
  QString serverAddress;
  bool disconnectOnSleep = false;
  std::optional<QVariantMap> providerConfiguration;  // text, number and Boolean values
  bool operator==(const NETunnelProviderProtocol&) const = default;
};

// The connection of a profile. Its status follows the service's events while
// the manager lives; it reads disconnected until the profile was loaded or saved.
class NETunnelProviderSession {
 public:
  using StartCompletion = std::function<void(std::optional<PlatformError>)>;
  using ResponseHandler = std::function<void(std::optional<QByteArray>)>;

  NEVPNStatus status() const;
  // Starts the tunnel with the options, which are wiped once sent. The
  // completion reports whether the service accepted the start; how the start
  // ends shows in the status.
  void startVPNTunnel(TunnelOptions options, StartCompletion completion);
  // Asks the service to stop the tunnel; returns at once.
  void stopVPNTunnel();
  // Sends a message to the running provider. Returns an error when it cannot
  // be sent at all (no profile identifier); otherwise `responseHandler` (may
  // be empty) gets the reply, nullopt when the provider gave none or does not run.
  std::optional<PlatformError> sendProviderMessage(const QByteArray& message,
                                                   ResponseHandler responseHandler);

 private:
  friend class NETunnelProviderManager;
  explicit NETunnelProviderSession(NETunnelProviderManager* manager) : manager_(manager) {}
  NETunnelProviderManager* manager_;
};

class NETunnelProviderManager : public std::enable_shared_from_this<NETunnelProviderManager> {
 public:
  using Completion = std::function<void(std::optional<PlatformError>)>;
  using LoadAllCompletion = std::function<void(
      std::vector<std::shared_ptr<NETunnelProviderManager>>, std::optional<PlatformError>)>;

  // A new, unsaved profile on the process's connection.
  static std::shared_ptr<NETunnelProviderManager> create();
  static std::shared_ptr<NETunnelProviderManager> create(
      std::shared_ptr<NEServiceConnection> service);
  ~NETunnelProviderManager();

  // All profiles that this app saved under the caller's uid.
  static void loadAllFromPreferences(LoadAllCompletion completion);
  static void loadAllFromPreferences(std::shared_ptr<NEServiceConnection> service,
                                     LoadAllCompletion completion);

  void saveToPreferences(Completion completion);
  // Reads this profile again from the service.
  void loadFromPreferences(Completion completion);
  void removeFromPreferences(Completion completion);

  std::optional<NETunnelProviderProtocol> protocolConfiguration;
  QString localizedDescription;
  bool enabled = false;
  bool onDemandEnabled = false;

  NETunnelProviderSession& connection() { return session_; }
  // The service's identifier of the profile; empty until first saved.
  const QString& identifier() const { return identifier_; }

 private:
  friend class NETunnelProviderSession;
  struct Private {};

 public:
  NETunnelProviderManager(Private, std::shared_ptr<NEServiceConnection> service);

 private:
  void applyRecord(const wire::ProfileRecord& record);
  wire::ProfileRecord toRecord() const;
  // Sends a request that names this saved profile; `done` gets the reply's
  // error, or the refusal of a profile that was never saved.
  void sendForProfile(std::string_view type, NEServiceConnection::Reply done, RawMember raw = {});
  void watchStatus();

  std::shared_ptr<NEServiceConnection> service_;
  NETunnelProviderSession session_{this};
  QString identifier_;
  NEVPNStatus status_ = NEVPNStatus::disconnected;
  std::uint64_t eventToken_ = 0;
};

}  // namespace harbrix::platform
