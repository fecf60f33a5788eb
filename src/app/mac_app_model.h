#pragma once
// The app's one state object: the signed-in account, the server list, the
// help-desk conversation, the busy and message state the views show, the
// user's connection settings and the handles of every long-running task. It
// owns the service client, the keychain vault, the tunnel controller and the
// extension installer for the life of the process.
//
// Main thread only: every field is read and written there, and every
// operation is a task on the main thread that gives the thread up only at its
// waits. State read before a wait may be stale after it, so the flows compare
// identifiers taken before each wait (the account's `generation`, the
// connection work id and intent, the background intent) and drop results that
// another operation has overtaken.
//
// Observation: `changed()` fires after every assignment to a published
// property (also when the value stays the same) and whenever the tunnel
// controller's or the installer's `changes()` fires.
//
// Operations, by file:
//   mac_app_model.cpp              fields, construction, start/ticker/stop,
//                                  settings saving, the published setters
//   mac_app_model_work.cpp         runWork (one operation at a time, one
//                                  message per failure) and background refresh
//   mac_app_model_account.cpp      resume, set-up, adoption, account refresh
//   mac_app_model_maintenance.cpp  naming, recovery code, recovery, deletion
//   mac_app_model_connection.cpp   connect, disconnect, server choice, removal
//   mac_app_model_network.cpp      path reports and the reconnect after a change
//   mac_app_model_help.cpp         the help desk
//
// Lifetime: created once before the window and kept until the process ends.
// The ticker and the path reports hold the model weakly; every other task
// expects the model to outlive it, so an owner that destroys the model (the
// tests do) calls stop() and lets the operations it started end first.

#include <QByteArray>
#include <QObject>
#include <QUuid>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/extension_preparing.h"
#include "app/tunnel_driving.h"
#include "platform/pathmonitor/path_monitoring.h"
#include "portal/connection_settings.h"
#include "portal/mac_credential_vault.h"
#include "portal/mac_region.h"
#include "portal/mac_session.h"
#include "portal/mac_support_image.h"
#include "portal/mac_ticket.h"
#include "portal/portal_client.h"
#include "shared/secret.h"
#include "tasks/task.h"

namespace harbrix {

namespace platform {
class Preferences;
}

// The app model's timings. Only tests change them, so that nothing waits real
// seconds.
struct MacAppModelTiming {
  // Between two ticks of the ticker.
  std::chrono::milliseconds tick{1000};
  // The disconnect's status polls and their limit.
  std::chrono::milliseconds disconnectPoll{100};
  std::chrono::milliseconds disconnectLimit{10000};
  // The network-change reconnect's first wait and its polls while busy.
  std::chrono::milliseconds reconnectDelay{1000};
  std::chrono::milliseconds reconnectBusyPoll{100};
};

class MacAppModel : public QObject {
  Q_OBJECT

 public:
  // The page the window shows. Not persisted: every launch starts on home.
  enum class Page { home, regions, help, settings, recovery };

  static std::string_view rawValue(Page page);
  // None for any text that is not exactly one of the raw values.
  static std::optional<Page> pageFromRaw(std::string_view raw);

  // Makes the monitor that watches the network path; `handler` runs on the
  // monitor's own thread for every report.
  using PathMonitorFactory = std::function<std::unique_ptr<platform::PathMonitoring>(
      platform::PathMonitoring::Handler handler)>;

  using Timing = MacAppModelTiming;

  // Keychain items of the account.
  static constexpr std::string_view kSessionItem = "native-session-v1";
  static constexpr std::string_view kSetupPendingItem = "native-setup-pending-v1";

  // Ticks between two help reloads and between two account refreshes.
  static constexpr int kHelpReloadTicks = 5;
  static constexpr int kAccountRefreshTicks = 30;

  // `tunnel` and `installer` default to a new TunnelController and
  // ExtensionInstaller; `preferences` (which may be none) must outlive the
  // model. `timing` and `pathMonitorFactory` are for tests; an empty factory
  // makes the real path monitor. Starts nothing: no task, no request, no
  // keychain access.
  MacAppModel(std::unique_ptr<PortalClient> portal, std::unique_ptr<MacCredentialVault> vault,
              std::unique_ptr<TunnelDriving> tunnel, std::unique_ptr<ExtensionPreparing> installer,
              platform::Preferences* preferences, Timing timing = {},
              PathMonitorFactory pathMonitorFactory = {}, QObject* parent = nullptr);
  ~MacAppModel() override;
  MacAppModel(const MacAppModel&) = delete;
  MacAppModel& operator=(const MacAppModel&) = delete;

  // ---- Published properties.
  Page page() const { return page_; }
  const std::optional<MacSession>& session() const { return session_; }
  const std::vector<MacRegion>& regions() const { return regions_; }
  const std::optional<MacTicket>& ticket() const { return ticket_; }
  std::int64_t unread() const { return unread_; }
  bool busy() const { return busy_; }
  bool refreshingInBackground() const { return refreshingInBackground_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<Secret>& recoveryReceipt() const { return recoveryReceipt_; }
  std::optional<std::int64_t> selectedServer() const { return selectedServer_; }
  bool loaded() const { return loaded_; }
  bool resumePending() const { return resumePending_; }
  bool connecting() const { return connecting_; }
  const ConnectionSettings& settings() const { return settings_; }
  bool supportImagesEnabled() const { return supportImagesEnabled_; }

  // ---- Derived values.
  // "HRX-" and the account's id in decimal; empty without an account.
  std::string accountLabel() const;
  // The entry of `regions` whose id is `selectedServer`.
  std::optional<MacRegion> selectedRegion() const;

  // ---- Other state the views and the app read.
  bool foreground() const { return foreground_; }
  TunnelDriving& tunnel() const { return *tunnel_; }
  ExtensionPreparing& installer() const { return *installer_; }
  bool wantsConnection() const { return wantsConnection_; }

  // ---- Written by the views and the app.
  // Page navigation.
  void setPage(Page page);
  // Saved to the preferences on every call; switching the reconnect off drops
  // a reconnect that waits.
  void setSettings(ConnectionSettings settings);
  // The recovery sheet clears the receipt when it closes.
  void setRecoveryReceipt(std::optional<Secret> receipt);
  // A refusal the views decide on their own (the screenshot chooser's) goes
  // to the one message line.
  void showMessage(std::string text) { setError(std::move(text)); }
  // The app is active and its window on screen and not miniaturised; written
  // only by the app.
  void setForeground(bool foreground) { foreground_ = foreground; }

  // ---- Life cycle.
  // Runs once: resumes the account (and connects automatically when the
  // settings ask for it), then starts the path monitor and the ticker. A
  // second call returns at once.
  Task<> start();
  // Drops the wanted connection and cancels every task, the path monitor and
  // the ticker, and invalidates the service client. Waits for nothing and
  // leaves the tunnel as it is.
  void stop();

  // ---- Account.
  Task<> retryResume();
  Task<> createAccount(std::string name);
  Task<> refresh();
  // The background refresh of the account when the app becomes active.
  Task<> refreshInBackground();
  Task<> updateName(std::string name);
  void showRecovery();
  Task<> recover(Secret code);
  Task<> deleteAccount();

  // ---- Connection.
  Task<> toggleVPN();
  Task<> chooseRegion(std::int64_t id);
  Task<> removeVPN();
  // Returns when the attempt it started has ended (at once when it started none).
  Task<> connectVPN();
  // Returns when the disconnect work has ended.
  Task<> disconnectVPN();
  // Drops the wanted connection and cancels the attempt and the reconnect;
  // waits for nothing.
  void invalidateConnectionIntent();

  // ---- Network.
  // Starts the path monitor; called once by start().
  void startNetworkObservation();
  // One path report, on the main thread: the signature ("true:en0,wlan0") and
  // whether the path is usable.
  void networkChanged(const std::string& signature, bool available);
  // "true:en0,en5": whether the path is usable, then the names of its Wi-Fi,
  // wired and cellular interfaces, sorted and joined with ",".
  static std::string networkSignature(const platform::PathReport& report);

  // ---- Help desk.
  Task<> openHelp();
  // Whether the message reached the service for the current account.
  Task<bool> send(std::string message, std::optional<QByteArray> image);
  // The JPEG bytes of one attached screenshot; bypasses the one-operation
  // rule and never writes the message line. Throws PortalFailure.
  Task<QByteArray> supportPicture(std::int64_t messageID, MacSupportImage image);

 signals:
  void changed();

 private:
  using Work = std::function<Task<>()>;

  // Published setters: store, then announce.
  void setSession(std::optional<MacSession> session);
  void setRegions(std::vector<MacRegion> regions);
  void setTicket(std::optional<MacTicket> ticket);
  void setUnread(std::int64_t unread);
  void setBusy(bool busy);
  void setRefreshingInBackground(bool refreshing);
  void setError(std::optional<std::string> error);
  void setSelectedServer(std::optional<std::int64_t> server);
  void setLoaded(bool loaded);
  void setResumePending(bool pending);
  void setConnecting(bool connecting);
  void setSupportImagesEnabled(bool enabled);

  // mac_app_model_work.cpp
  Task<> runWork(bool background, Work work);
  Task<> pollInBackground(Work work);
  Task<> cancelBackgroundRefresh();

  // mac_app_model_account.cpp
  Task<> resumeAccount();
  Task<> resumeWork();
  Task<> setupWork(std::string name);
  void adopt(const MacSession& session);
  Task<> refreshAccount();

  // mac_app_model_maintenance.cpp
  Task<> saveName(std::string name);
  Task<> recoverWork(Secret code);
  Task<> deleteWork();

  // mac_app_model_connection.cpp
  Task<> connectWork(QUuid id);
  Task<> disconnectWork();
  void checkStillCurrent(const QUuid& id, const QUuid& generation) const;

  // mac_app_model_network.cpp
  Task<> reconnect(QUuid intent);
  bool reconnectWanted(const QUuid& intent) const;
  // Sets `tookDown` once the tunnel is down.
  Task<> takeDown(QUuid intent, bool& tookDown);

  // mac_app_model_help.cpp
  Task<> loadHelp();

  // Published, in declaration order.
  Page page_ = Page::home;
  std::optional<MacSession> session_;
  std::vector<MacRegion> regions_;
  std::optional<MacTicket> ticket_;
  std::int64_t unread_ = 0;
  bool busy_ = false;
  bool refreshingInBackground_ = false;
  std::optional<std::string> error_;
  std::optional<Secret> recoveryReceipt_;
  std::optional<std::int64_t> selectedServer_;
  bool loaded_ = false;
  bool resumePending_ = false;

  bool foreground_ = true;
  std::unique_ptr<TunnelDriving> tunnel_;
  std::unique_ptr<ExtensionPreparing> installer_;
  bool connecting_ = false;      // published
  ConnectionSettings settings_;  // published
  platform::Preferences* preferences_ = nullptr;

  // Connection.
  TaskHandle connectionTask_;
  QUuid connectionWorkID_ = QUuid::createUuid();
  QUuid connectionIntent_ = QUuid::createUuid();
  bool wantsConnection_ = false;

  // Network.
  std::unique_ptr<platform::PathMonitoring> pathMonitor_;
  std::optional<std::string> networkSignature_;
  TaskHandle networkTask_;

  std::unique_ptr<PortalClient> portal_;
  std::unique_ptr<MacCredentialVault> vault_;
  // Replaced whenever a session is adopted or the account is deleted.
  QUuid generation_ = QUuid::createUuid();
  bool started_ = false;
  TaskHandle ticker_;
  TaskHandle backgroundTask_;
  QUuid backgroundIntent_ = QUuid::createUuid();
  // A set-up may already have created an account on the service.
  bool bootstrapUncertain_ = false;
  bool supportImagesEnabled_ = false;  // published

  Timing timing_;
  PathMonitorFactory pathMonitorFactory_;
};

}  // namespace harbrix
