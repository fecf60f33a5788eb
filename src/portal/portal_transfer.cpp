/*
 * Runs one libcurl easy handle through a multi handle of its own on the Qt event loop. libcurl
 * names the sockets it wants watched through onSocket and the wake-up it wants through onTimer.
 * watch turns these into QSocketNotifiers and curlTimer, whose signals call drive; drive passes
 * the event to curl_multi_socket_action and then looks for the transfer's completion. The body,
 * header and progress callbacks fill the reply buffer and restart the idle timer, while the total
 * timer is never restarted. Each way out (completion, a timer, abort, destruction, a failed
 * set-up) goes through finish, which runs at most once.
 */
#include "portal/portal_transfer.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QByteArray>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace harbrix {
namespace {

// A function-local static, so curl_global_init runs on the first call only and its failure is
// remembered for every later transfer.
bool curlReady() {
  // Once per process, on the main thread before any transfer.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

void dropNotifier(QSocketNotifier*& notifier) {
  if (notifier == nullptr) return;
  // It may be the one whose signal runs now: disabled at once, deleted later.
  notifier->setEnabled(false);
  notifier->deleteLater();
  notifier = nullptr;
}

}  // namespace

// Owns everything libcurl holds pointers to (the URL, the body, the header list, and itself as
// callback data); its destructor cleans up the handles and the list.
struct PortalTransfer::Impl {
  struct Watch {
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
  };

  Impl(PortalTransfer& owner, Done done, qint64 maxBodyBytes)
      : owner(owner), done(std::move(done)), maxBodyBytes(maxBodyBytes) {}
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
  static int onTimer(CURLM* multi, long milliseconds, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static int onProgress(void* self, curl_off_t downloadTotal, curl_off_t downloaded,
                        curl_off_t uploadTotal, curl_off_t uploaded);
  static CURLcode onTlsContext(CURL* easy, void* context, void* self);

  bool configure(const PortalRequest::Prepared& request);
  void watch(curl_socket_t socket, int what);
  void drive(curl_socket_t socket, int events);
  void complete(CURLcode code);
  void finish(Result result);
  void release();

  PortalTransfer& owner;
  Done done;
  qint64 maxBodyBytes;
  std::vector<QByteArray> extraPem;
  std::string url;
  // libcurl sends the body from here without a copy of its own.
  Secret body;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool added = false;
  // Set by finish; once it is set, drive and finish do nothing.
  bool finished = false;
  std::map<curl_socket_t, Watch> sockets;
  QTimer curlTimer;  // the wake-up libcurl asks for
  // idle is restarted on each header line, body chunk or progress change, while total runs from
  // the start only; either one ends the transfer through abort.
  QTimer idle;
  QTimer total;
  curl_off_t downloaded = 0;
  curl_off_t uploaded = 0;
  Secret data;
  // Set by onBody when the cap is hit, so complete reports oversized rather than failed.
  bool oversized = false;
};

// The three timers are connected before set-up, so a set-up failure can still end through abort;
// idle and total start only once the handle has been added.
PortalTransfer::PortalTransfer(const PortalRequest::Prepared& request,
                               const QList<QSslCertificate>& extraCertificates,
                               std::chrono::milliseconds idle, std::chrono::milliseconds total,
                               qint64 maxBodyBytes, Done done, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>(*this, std::move(done), maxBodyBytes)) {
  Impl& impl = *impl_;
  for (const QSslCertificate& certificate : extraCertificates) {
    impl.extraPem.push_back(certificate.toPem());
  }
  impl.curlTimer.setSingleShot(true);
  // A libcurl timeout is delivered as a socket action on CURL_SOCKET_TIMEOUT with no events.
  connect(&impl.curlTimer, &QTimer::timeout, this, [&impl] { impl.drive(CURL_SOCKET_TIMEOUT, 0); });
  impl.idle.setSingleShot(true);
  impl.idle.setTimerType(Qt::PreciseTimer);
  impl.idle.setInterval(idle);
  connect(&impl.idle, &QTimer::timeout, this, &PortalTransfer::abort);
  impl.total.setSingleShot(true);
  impl.total.setTimerType(Qt::PreciseTimer);
  impl.total.setInterval(total);
  connect(&impl.total, &QTimer::timeout, this, &PortalTransfer::abort);

  // configure runs only after curlReady succeeds, and the handle is added only when every option
  // was accepted.
  if (!curlReady() || !impl.configure(request) ||
      curl_multi_add_handle(impl.multi, impl.easy) != CURLM_OK) {
    // Failed before anything was sent; reported from the event loop like any end.
    QTimer::singleShot(0, this, &PortalTransfer::abort);
    return;
  }
  impl.added = true;  // libcurl has asked for its first wake-up through onTimer
  impl.idle.start();
  impl.total.start();
}

PortalTransfer::~PortalTransfer() {
  impl_->finish({});
}

PortalTransfer::Impl::~Impl() {
  if (multi != nullptr) curl_multi_cleanup(multi);
  if (easy != nullptr) curl_easy_cleanup(easy);
  // The list holds the credential headers' only copies outside `request`.
  for (curl_slist* node = headers; node != nullptr; node = node->next) {
    Secret::wipe(node->data, std::strlen(node->data));
  }
  curl_slist_free_all(headers);
}

void PortalTransfer::abort() {
  impl_->finish({});
}

bool PortalTransfer::isFinished() const {
  return impl_->finished;
}

bool PortalTransfer::Impl::configure(const PortalRequest::Prepared& request) {
  multi = curl_multi_init();
  easy = curl_easy_init();
  if (multi == nullptr || easy == nullptr) return false;

  bool ok = true;
  // check compares each result with its enum's zero value (CURLE_OK or CURLM_OK); ok keeps the
  // first failure while the later options are still set.
  const auto check = [&ok](auto code) { ok = ok && code == decltype(code){}; };
  check(curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket));
  check(curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this));
  check(curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer));
  check(curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this));

  // FullyEncoded keeps the percent-encoding that make produced, so libcurl receives the path byte
  // for byte.
  url = request.url.toString(QUrl::FullyEncoded).toStdString();
  check(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
  check(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https"));
  // Sent exactly as built: no dot segments removed, no redirect followed.
  check(curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L));
  check(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  // No proxy, whatever the environment says.
  check(curl_easy_setopt(easy, CURLOPT_PROXY, ""));
  // At most once: a connection of its own, closed after the reply, and HTTP/1.1
  // (libcurl resends on a reused connection and on a refused HTTP/2 stream).
  check(curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L));
  check(curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L));
  check(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  // Keeps libcurl from using signals, which it may otherwise use for name-resolution timeouts.
  check(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  // A declared length over the cap is refused before the body is read.
  check(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBodyBytes)));
  check(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onBody));
  check(curl_easy_setopt(easy, CURLOPT_WRITEDATA, this));
  check(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader));
  check(curl_easy_setopt(easy, CURLOPT_HEADERDATA, this));
  check(curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress));
  check(curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this));
  // Progress callbacks are off by default; turning them on lets onProgress restart the idle timer
  // while data moves.
  check(curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L));
  // With no extra certificates the system store alone decides, and the TLS context hook is not
  // installed.
  if (!extraPem.empty()) {
    check(curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Impl::onTlsContext));
    check(curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this));
  }

  std::vector<Secret> lines;
  for (const auto& [name, value] : request.headers) {
    // Each header becomes one "Name: value" line, built in a Secret so the wipe in the destructor
    // covers it.
    Secret& line = lines.emplace_back(name);
    line.append(": ");
    line.append(value);
  }
  // No "Expect: 100-continue" pause before a larger body.
  lines.emplace_back("Expect:");
  if (request.body) {
    body = request.body->clone();
    check(
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    check(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data()));
    // POSTFIELDS makes the request a POST; any other method with a body, such as DELETE, keeps the
    // data and only renames the method.
    if (request.method != "POST") {
      check(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
    }
  } else if (request.method == "GET") {
    check(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
  } else if (request.method == "POST") {
    // An empty body, without the form type libcurl would name.
    check(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)));
    check(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, ""));
    lines.emplace_back("Content-Type:");
  } else {
    check(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
  for (Secret& line : lines) {
    // The terminator makes data() a C string for curl_slist_append, which copies it into the list.
    line.append('\0');
    curl_slist* next = curl_slist_append(headers, line.data());
    if (next == nullptr) return false;
    headers = next;
  }
  check(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers));
  return ok;
}

int PortalTransfer::Impl::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  static_cast<Impl*>(self)->watch(socket, what);
  return 0;
}

void PortalTransfer::Impl::watch(curl_socket_t socket, int what) {
  if (what == CURL_POLL_REMOVE) {
    const auto found = sockets.find(socket);
    if (found == sockets.end()) return;
    dropNotifier(found->second.read);
    dropNotifier(found->second.write);
    sockets.erase(found);
    return;
  }
  Watch& watch = sockets[socket];
  const auto want = [&](QSocketNotifier*& notifier, QSocketNotifier::Type type, bool wanted) {
    if (!wanted) {
      // An unwanted direction is disabled but kept, so a later request for it reuses the same
      // notifier.
      if (notifier != nullptr) notifier->setEnabled(false);
      return;
    }
    if (notifier == nullptr) {
      notifier = new QSocketNotifier(socket, type, &owner);
      const int events = type == QSocketNotifier::Read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
      QObject::connect(notifier, &QSocketNotifier::activated, &owner,
                       [this, socket, events] { drive(socket, events); });
    }
    notifier->setEnabled(true);
  };
  // Example: CURL_POLL_OUT enables the write notifier and disables a read notifier left over from
  // an earlier CURL_POLL_IN.
  want(watch.read, QSocketNotifier::Read, what == CURL_POLL_IN || what == CURL_POLL_INOUT);
  want(watch.write, QSocketNotifier::Write, what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
}

int PortalTransfer::Impl::onTimer(CURLM*, long milliseconds, void* self) {
  QTimer& timer = static_cast<Impl*>(self)->curlTimer;
  // A negative value means libcurl wants no wake-up; 0 makes the timer fire on the next pass of
  // the loop.
  if (milliseconds < 0) {
    timer.stop();
  } else {
    timer.start(static_cast<int>(milliseconds));
  }
  return 0;
}

void PortalTransfer::Impl::drive(curl_socket_t socket, int events) {
  // A signal that was already queued when the transfer ended lands here and is ignored.
  if (finished) return;
  int running = 0;
  curl_multi_socket_action(multi, socket, events, &running);
  int left = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
      complete(message->data.result);
      return;
    }
  }
}

size_t PortalTransfer::Impl::onBody(char* data, size_t size, size_t count, void* self) {
  auto& transfer = *static_cast<Impl*>(self);
  // Example: with maxBodyBytes at 65,536 and 60,000 bytes held, a 6,000-byte chunk would make
  // 66,000 and ends the transfer.
  const size_t bytes = size * count;
  if (static_cast<qint64>(transfer.data.size() + bytes) > transfer.maxBodyBytes) {
    // Cut off at the cap: memory stays bounded whatever the reply declared.
    transfer.oversized = true;
    // The partial body is dropped at once, and the error return makes libcurl end the transfer
    // with a write error.
    transfer.data.clear();
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.data.append(std::string_view(data, bytes));
  transfer.idle.start();
  return bytes;
}

size_t PortalTransfer::Impl::onHeader(char*, size_t size, size_t count, void* self) {
  // Header lines are not kept; they count only as activity for the idle timer.
  static_cast<Impl*>(self)->idle.start();
  return size * count;
}

int PortalTransfer::Impl::onProgress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t,
                                     curl_off_t uploaded) {
  auto& transfer = *static_cast<Impl*>(self);
  // libcurl calls this repeatedly even when nothing moves, so only a change in the byte counts
  // restarts the idle timer.
  if (downloaded != transfer.downloaded || uploaded != transfer.uploaded) {
    transfer.downloaded = downloaded;
    transfer.uploaded = uploaded;
    transfer.idle.start();
  }
  return 0;
}

CURLcode PortalTransfer::Impl::onTlsContext(CURL*, void* context, void* self) {
  // Added to the store libcurl has already filled from the system's trust store.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
  for (const QByteArray& pem : static_cast<Impl*>(self)->extraPem) {
    BIO* bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    if (bio == nullptr) return CURLE_OUT_OF_MEMORY;
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // One unreadable certificate, or one the store refuses, fails the TLS set-up and so the
    // transfer.
    if (certificate == nullptr) return CURLE_SSL_CACERT_BADFILE;
    const int added = X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
    if (added != 1) return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

void PortalTransfer::Impl::complete(CURLcode code) {
  Result result;
  long status = 0;
  // Any HTTP status counts as a reply, 404 or 500 included; judging the status is left to done.
  if (code == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
    result.end = Result::End::replied;
    result.status = static_cast<int>(status);
    result.body = std::move(data);
  } else if (oversized || code == CURLE_FILESIZE_EXCEEDED) {
    result.end = Result::End::oversized;
  }
  finish(std::move(result));
}

void PortalTransfer::Impl::finish(Result result) {
  if (finished) return;
  finished = true;
  idle.stop();
  total.stop();
  release();
  // done is moved out before anything is called, so a callback that aborts or re-enters finds
  // finished set and no callback left to call twice.
  const Done callback = std::move(done);
  // replied is true only for End::replied, so an oversized reply counts as not replied.
  emit owner.finished(result.end == Result::End::replied);
  if (callback) callback(std::move(result));
}

void PortalTransfer::Impl::release() {
  // Drops the connection of a transfer cut short; libcurl reports its sockets' removal.
  if (added) {
    added = false;
    curl_multi_remove_handle(multi, easy);
  }
  curlTimer.stop();
  for (auto& [socket, watch] : sockets) {
    dropNotifier(watch.read);
    dropNotifier(watch.write);
  }
  sockets.clear();
}

}  // namespace harbrix
