#pragma once
// The app's only channel to the service: sends one request per call, at most once and
// on a connection of its own (see "portal/portal_transfer.h"), keeps no cookies, cache
// or credentials and follows no redirect, checks the reply strictly and decodes its
// JSON into the record the caller names.
//
// Every call is a Task run inside the caller's task (see "tasks/task.h"):
//
//   PortalClient portal;                                    // the shipped service
//   auto regions = co_await portal.servers(session);        // std::vector<MacRegion>
//   auto reply = co_await portal.call<PortalClient::Unread>(
//       "/support/unread-count", "GET", session, std::nullopt, std::nullopt);
//
// A call ends with its record, CancellationError (the calling task was cancelled
// before the request was built, during the transfer or before the reply was
// examined; never `transport`), `PortalFailure`, or the JSON library's error for a
// body that cannot be serialised.
//
// Tests point a client at the local test service:
//
//   PortalClient client(QUrl(origin), {QSslCertificate(caPem)},
//                       PortalClient::Limits{std::chrono::milliseconds(300),
//                                            std::chrono::milliseconds(800)});

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QUrl>
#include <QUuid>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portal/account_reply.h"
#include "portal/mac_device.h"
#include "portal/mac_region.h"
#include "portal/mac_session.h"
#include "portal/mac_ticket.h"
#include "portal/portal_failure.h"
#include "portal/portal_request.h"
#include "shared/json_decoding.h"
#include "shared/secret.h"
#include "tasks/task.h"

namespace harbrix {

class PortalClient : public QObject {
 public:
  // How long a transfer may go without data, and how long it may take in all.
  struct Limits {
    std::chrono::milliseconds idle{15000};
    std::chrono::milliseconds total{25000};
  };
  // The largest reply body that is examined, whatever its status.
  static constexpr qint64 maxReplyBytes = 2 * 1024 * 1024;

  // ---- Reply records: required keys present and of their JSON type, optional keys
  // absent or null, other keys ignored; `decode` throws `DecodingError`.

  // Acknowledgement of a server switch and of a help-desk post.
  struct Receipt {
    std::optional<std::string> status;
    static Receipt decode(const nlohmann::json& json);
  };
  struct Unread {
    std::int64_t unread = 0;
    static Unread decode(const nlohmann::json& json);
  };
  // A device's tunnel configuration for one server; `config_text` when present,
  // else `config`.
  // It holds the device's private key.
  struct Configuration {
    std::optional<Secret> config_text;
    std::optional<Secret> config;
    static Configuration decode(const nlohmann::json& json);
  };
  struct Name {
    std::string name;
    std::string account_reference;
    static Name decode(const nlohmann::json& json);
  };
  struct Deletion {
    bool deleted = false;
    static Deletion decode(const nlohmann::json& json);
  };
  struct SupportCapabilities {
    bool images = false;
    std::int64_t max_image_bytes = 0;
    static SupportCapabilities decode(const nlohmann::json& json);
  };
  struct SupportPicture {
    std::string media_type;
    std::string data_base64;
    static SupportPicture decode(const nlohmann::json& json);
  };

  // The shipped client: the compiled-in origin, certificates judged by the system's
  // trust store, the 15 s / 25 s limits.
  PortalClient();
  // For tests: another origin, CA certificates trusted in addition to the system's
  // store, and other limits.
  PortalClient(QUrl origin, QList<QSslCertificate> extraCertificates, Limits limits);
  ~PortalClient() override;
  PortalClient(const PortalClient&) = delete;
  PortalClient& operator=(const PortalClient&) = delete;

  // One service call; the arguments go to `PortalRequest::make` unchanged. T is a
  // record with `decode` or a std::vector of one.
  template <typename T>
  Task<T> call(std::string path, std::string method, std::optional<MacSession> session,
               std::optional<QUuid> deviceID, std::optional<nlohmann::json> body) {
    const Secret reply = co_await fetch(std::move(path), std::move(method), std::move(session),
                                        deviceID, std::move(body));
    co_return decodeReply<T>(reply);
  }

  // Aborts every transfer still running; every later call ends with `transport`.
  void invalidate();

  // ---- Endpoints. Texts are sent as given: the flows trim and lower-case them.

  // POST /auth/auto/bootstrap, with the new device identifier.
  Task<AccountReply> bootstrap(QUuid deviceID);
  // POST /auth/auto/resume, with the stored session (no bearer token).
  Task<AccountReply> resume(MacSession session);
  // POST /auth/auto/recover, with a new device identifier.
  Task<AccountReply> recover(QUuid deviceID, Secret recoveryCode);
  // POST /auth/auto/name.
  Task<Name> saveName(MacSession session, std::string name);
  // POST /auth/delete-account.
  Task<Deletion> deleteAccount(MacSession session);
  // GET /servers.
  Task<std::vector<MacRegion>> servers(MacSession session);
  // GET /support/unread-count.
  Task<Unread> unreadCount(MacSession session);
  // POST /devices, labelled "Mac", for the chosen server.
  Task<MacDevice> registerDevice(MacSession session, std::int64_t serverID);
  // POST /devices/<device>/switch-server.
  Task<Receipt> switchServer(MacSession session, std::int64_t deviceID, std::int64_t serverID);
  // GET /devices/<device>/config/<server>.
  Task<Configuration> configuration(MacSession session, std::int64_t deviceID,
                                    std::int64_t serverID);
  // GET /support/messages.
  Task<std::vector<MacTicket>> supportMessages(MacSession session);
  // GET /support/capabilities.
  Task<SupportCapabilities> supportCapabilities(MacSession session);
  // POST /support/send: a new conversation, subject "Mobile chat", with an optional
  // JPEG screenshot.
  Task<Receipt> sendSupport(MacSession session, std::string message,
                            std::optional<QByteArray> jpeg);
  // POST /support/<conversation>/reply, with an optional JPEG screenshot.
  Task<Receipt> replySupport(MacSession session, std::int64_t ticketID, std::string message,
                             std::optional<QByteArray> jpeg);
  // GET /support/images/<message>/<image>.
  Task<SupportPicture> supportPicture(MacSession session, std::int64_t messageID,
                                      std::string imageID);

 private:
  // Steps up to the status check; returns the body of a 2xx reply. The JSON body's
  // top-level texts are wiped once the request is built (the recovery code).
  Task<Secret> fetch(std::string path, std::string method, std::optional<MacSession> session,
                     std::optional<QUuid> deviceID, std::optional<nlohmann::json> body);

  // A call for the signed-in account: GET without a body, or POST with `body`.
  template <typename T>
  Task<T> get(std::string path, MacSession session) {
    return call<T>(std::move(path), "GET", std::move(session), std::nullopt, std::nullopt);
  }
  template <typename T>
  Task<T> post(std::string path, MacSession session, nlohmann::json body) {
    return call<T>(std::move(path), "POST", std::move(session), std::nullopt, std::move(body));
  }

  template <typename T>
  static T decodeReply(const Secret& reply) {
    try {
      return decoding::decode<T>(reply.view());
    } catch (const DecodingError&) {
      throw PortalFailure::invalidResponse();
    } catch (const nlohmann::json::exception&) {
      throw PortalFailure::invalidResponse();
    }
  }

  QUrl origin_;
  QList<QSslCertificate> extraCertificates_;
  Limits limits_;
  // The transfers running are children of the client (`PortalTransfer`).
  bool invalidated_ = false;
};

}  // namespace harbrix
