#include "portal/portal_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

#include "tasks/network_reply.h"

namespace harbrix {
namespace {

// Whether the reply ended because an HTTP reply arrived in full, possibly with an
// error status, as opposed to a transfer that did not complete. Qt reports 4xx and
// 5xx statuses as errors of the content, protocol-operation and server groups, and
// the service's 407 as a proxy error, which then comes with an HTTP status.
bool arrived(const QNetworkReply& reply) {
  const QNetworkReply::NetworkError error = reply.error();
  const int code = static_cast<int>(error);
  if (error == QNetworkReply::ProxyAuthenticationRequiredError) {
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 407;
  }
  return error == QNetworkReply::NoError || (code >= 201 && code <= 299 &&
                                             error != QNetworkReply::ContentReSendError) ||
         error == QNetworkReply::ProtocolInvalidOperationError || (code >= 401 && code <= 499);
}

// Owns a reply for one call. The reply is a child of the network access manager, so
// it may be deleted under the call when the client goes; hence the weak pointer.
class ReplyHolder {
 public:
  explicit ReplyHolder(QNetworkReply* reply) : reply_(reply) {}
  ~ReplyHolder() {
    if (reply_ == nullptr) return;
    reply_->disconnect();  // its signals reach nobody any more
    if (!reply_->isFinished()) reply_->abort();
    reply_->deleteLater();
  }
  ReplyHolder(const ReplyHolder&) = delete;
  ReplyHolder& operator=(const ReplyHolder&) = delete;

  QNetworkReply* get() const { return reply_.data(); }
  QNetworkReply* operator->() const { return reply_.data(); }

 private:
  QPointer<QNetworkReply> reply_;
};

}  // namespace

PortalClient::PortalClient() : PortalClient(PortalRequest::origin(), {}, Limits{}) {}

PortalClient::PortalClient(QUrl origin, QList<QSslCertificate> extraCertificates, Limits limits)
    : origin_(std::move(origin)),
      extraCertificates_(std::move(extraCertificates)),
      limits_(limits) {}

PortalClient::~PortalClient() = default;

QNetworkAccessManager& PortalClient::manager() {
  // Everything runs on the main thread, so two first calls cannot race here.
  if (manager_ == nullptr) {
    manager_ = new QNetworkAccessManager(this);
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager_->setStrictTransportSecurityEnabled(false);
  }
  return *manager_;
}

void PortalClient::invalidate() {
  invalidated_ = true;
  for (QNetworkReply* reply : manager().findChildren<QNetworkReply*>()) {
    if (!reply->isFinished()) reply->abort();
  }
}

Task<std::string> PortalClient::fetch(std::string path, std::string method,
                                      std::optional<MacSession> session,
                                      std::optional<QUuid> deviceID,
                                      std::optional<nlohmann::json> body) {
  checkCancellation();
  const PortalRequest::Prepared prepared =
      PortalRequest::make(origin_, path, method, session, deviceID, body);
  if (invalidated_) throw PortalFailure::transport();

  QNetworkRequest request(prepared.url);
  for (const auto& [name, value] : prepared.headers) {
    request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  // No redirect, no cache, no cookies, no reused credentials.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
  // Qt's transfer timeout restarts with every piece of data: the idle limit.
  request.setTransferTimeout(static_cast<int>(limits_.idle.count()));
  if (!extraCertificates_.isEmpty()) {
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(extraCertificates_);
    request.setSslConfiguration(ssl);
  }

  const QByteArray verb = QByteArray::fromStdString(prepared.method);
  QNetworkReply* sent = nullptr;
  if (prepared.body) {
    sent = manager().sendCustomRequest(request, verb, QByteArray::fromStdString(*prepared.body));
  } else if (prepared.method == "GET") {
    sent = manager().get(request);
  } else {
    sent = manager().sendCustomRequest(request, verb, static_cast<QIODevice*>(nullptr));
  }
  const ReplyHolder reply(sent);

  // The body is read as it arrives so that an oversized one is cut off at the cap
  // instead of being held whole.
  QByteArray data;
  bool oversized = false;
  bool timedOut = false;
  const auto readAvailable = [&data, &oversized, r = reply.get()] {
    if (!r->isOpen()) return;
    if (oversized) {
      r->readAll();  // dropped: memory stays bounded by the cap
      return;
    }
    data += r->readAll();
    if (data.size() > maxReplyBytes) {
      oversized = true;
      data.clear();
      // Qt reports an error status as an error when the reply finishes, and an
      // abort before that collides with it; such a reply is drained instead,
      // within the time limits.
      const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      if (!r->isFinished() && status < 400) r->abort();
    }
  };
  QObject::connect(reply.get(), &QIODevice::readyRead, reply.get(), readAvailable);
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, reply.get(), [&timedOut, r = reply.get()] {
    // A reply that finished in time may still wait for its resumption here.
    if (r->isFinished()) return;
    timedOut = true;
    r->abort();
  });
  deadline.start(limits_.total);

  co_await finished(reply.get());  // aborts the transfer and throws when cancelled
  deadline.stop();
  if (reply.get() == nullptr) {  // deleted with the client under the call
    checkCancellation();
    throw PortalFailure::transport();
  }
  readAvailable();

  // Cancelled after the reply arrived: it is dropped unexamined.
  checkCancellation();
  if (timedOut || (!oversized && !arrived(*reply.get()))) throw PortalFailure::transport();

  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) throw PortalFailure::invalidResponse();
  if (reply->url() != request.url()) throw PortalFailure::invalidResponse();
  // Before the status: an oversized error page is refused as such.
  if (oversized || data.size() > maxReplyBytes) throw PortalFailure::invalidResponse();
  const int code = status.toInt();
  if (code == 401) throw PortalFailure::unauthorized();
  if (code < 200 || code > 299) throw PortalFailure::unavailable(code);
  co_return data.toStdString();
}

}  // namespace harbrix
