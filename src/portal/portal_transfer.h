#pragma once
// One HTTPS exchange with the service, run by libcurl on the Qt event loop.
//
// A transfer opens a connection of its own, sends its request once and drops the
// connection when it ends. A connection that closes before the whole reply came ends
// the transfer as failed: the request is never sent again, so a set-up or a help-desk
// post cannot be delivered twice. (Qt's network stack sends such a request again up
// to three times, on fresh and on kept-alive connections alike, whatever the request's
// attributes; libcurl resends only on a reused connection, and none is ever reused
// here.)
//
//   auto* transfer = new PortalTransfer(prepared, {}, 15s, 25s, cap,
//                                       [](PortalTransfer::Result result) { ... }, parent);
//
// `done` is called exactly once, on the event loop and never from the constructor:
// when the reply has arrived, when the transfer fails or is aborted, or at the latest
// when the transfer is deleted. The request follows no redirect, sends no cookie,
// uses no proxy, cache or stored credential, and asks for no compressed reply.

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "portal/portal_request.h"
#include "shared/secret.h"

namespace harbrix {

class PortalTransfer : public QObject {
  Q_OBJECT

 public:
  struct Result {
    enum class End {
      replied,    // a whole HTTP reply: `status` and `body`
      oversized,  // the reply's body is larger than the cap
      failed,     // no whole reply: connection, TLS, a time limit, an abort
    };
    End end = End::failed;
    int status = 0;
    // An account reply carries credentials.
    Secret body;
  };
  using Done = std::function<void(Result)>;

  // Starts sending `request`. Server certificates are judged by the system's trust
  // store and `extraCertificates`. The transfer fails after `idle` without data and
  // after `total` in all; a reply body over `maxBodyBytes` ends it as oversized.
  PortalTransfer(const PortalRequest::Prepared& request,
                 const QList<QSslCertificate>& extraCertificates, std::chrono::milliseconds idle,
                 std::chrono::milliseconds total, qint64 maxBodyBytes, Done done,
                 QObject* parent = nullptr);
  // Aborts a transfer still running (`done` gets `failed`).
  ~PortalTransfer() override;
  PortalTransfer(const PortalTransfer&) = delete;
  PortalTransfer& operator=(const PortalTransfer&) = delete;

  // Ends a running transfer as failed and drops its connection; nothing once it ended.
  void abort();
  bool isFinished() const;

 signals:
  // The transfer ended, with a whole reply or not; emitted just before `done` is
  // called. A slot must not delete the transfer.
  void finished(bool replied);

 private:
  struct Impl;  // the libcurl side
  std::unique_ptr<Impl> impl_;
};

}  // namespace harbrix
