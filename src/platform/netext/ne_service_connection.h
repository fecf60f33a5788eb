#pragma once
// App side: the connection to netextd over its Unix socket. Requests carry an
// id and are answered once; the service also pushes events (status changes,
// the system-extension replacement question). All callbacks run on the thread
// that created the connection (the Qt main thread in the app), from its event
// loop, never from inside the call that made the request.
//
// The connection is opened on first use and opened again after the service
// went away; requests outstanding when it drops complete with
// NEVPNErrorDomain configurationReadWriteFailed.

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/netext/message_codec.h"
#include "platform/netext/platform_error.h"

namespace harbrix::platform {

inline constexpr const char* kDefaultNetextdSocket = "/run/netextd/netextd.sock";

class NEServiceConnection : public QObject {
  Q_OBJECT
 public:
  using Reply = std::function<void(std::optional<PlatformError>, const nlohmann::json& body)>;
  using EventHandler = std::function<void(const nlohmann::json& event)>;

  // `appIdentifier` names the app to the service: profiles belong to the
  // caller's uid together with it.
  NEServiceConnection(QString socketPath, QString appIdentifier, QObject* parent = nullptr);
  ~NEServiceConnection() override;

  // The process's connection: the service's fixed socket (no environment
  // variable may point a shipped app at another service; tests pass their
  // socket to the constructor), app identifier from the running app's bundle.
  // Created on first use on the calling thread; lives until the process ends.
  static std::shared_ptr<NEServiceConnection> shared();

  const QString& appIdentifier() const { return appIdentifier_; }

  // Sends `request` (an object with "type") with `raw` as its last member;
  // `reply` gets the service's answer (the body is wiped once it returned).
  // Returns the request id (0 when the request could not be sent; `reply` is
  // then still called, later, with the error).
  std::uint64_t send(nlohmann::json request, Reply reply, RawMember raw = {});
  // Sends a message that gets no answer.
  void notify(nlohmann::json message);
  // Handlers for pushed events; returns a token for removeEventHandler.
  std::uint64_t addEventHandler(EventHandler handler);
  void removeEventHandler(std::uint64_t token);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  QString appIdentifier_;
};

}  // namespace harbrix::platform
