/*
 * Drives PortalClient against local TLS services to pin down its behaviour on the wire. It covers
 * how each reply status, size and timing becomes a decoded record or a PortalFailure, and shows
 * that no request is resent or redirected and no cookie is returned. It covers how cancellation,
 * invalidate() and destroying the client end a running call, and which method, path, headers and
 * body each endpoint sends. Calls run as spawned tasks on the Qt event loop through await(), which
 * rethrows the task's error. PortalTestService scripts answers and records requests, and
 * ClosingService drops connections on cue. A last test exercises the reply decoders alone.
 */
#include "portal/portal_client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "portal/portal_transfer.h"
#include "portal_test_client.h"
#include "portal_test_service.h"
#include "tasks/sleep.h"
#include "tasks/task.h"
#include "test_certificates.h"

namespace harbrix {
namespace {

using namespace std::chrono_literals;
using Script = PortalTestService::Script;

void ensureApp() {
  // Qt networking needs an application object. It is created once per process and never deleted,
  // and argc/argv are static because Qt keeps referring to them.
  if (QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char name[] = "harbrix_portal_tests";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
  }
}

// Runs `task` as a task of its own and returns its value or rethrows its error.
template <typename T>
T await(Task<T> task, TaskHandle* started = nullptr) {
  // value and error live in this frame, and the spawned task fills them through its reference
  // captures.
  std::optional<T> value;
  std::exception_ptr error;
  TaskHandle handle = spawn([&]() -> Task<> {
    try {
      value.emplace(co_await std::move(task));
    } catch (...) {
      error = std::current_exception();
    }
  });
  // Hands the handle out before waiting, so a caller can cancel the call while it runs.
  if (started != nullptr) *started = handle;
  if (!waitForFinished(handle, 20s)) {
    // The task refers to this frame: it must end before the frame goes.
    handle.cancel();
    // The result of this second wait is ignored: the error below is raised either way.
    waitForFinished(handle, 20s);
    throw std::runtime_error("the call did not end");
  }
  // The task's own failure, such as a PortalFailure, reaches the caller unchanged.
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

class PortalClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureApp(); }

  // Limits that no loaded machine reaches: a call on this client ends by what the
  // service did, never by how long the machine took. The limits themselves are tried
  // on clients with short ones.
  static PortalClient::Limits roomyLimits() {
    // Both limits are set far beyond how long any call in these tests should take, so a result
    // here never depends on machine speed.
    return {std::chrono::seconds(10), std::chrono::seconds(15)};
  }

  std::unique_ptr<PortalClient> makeClient(bool trustServiceCA = true) {
    if (trustServiceCA) return makeTestClient(service_, roomyLimits());
    // With an empty certificate list, the service's test CA is not trusted.
    return std::make_unique<PortalClient>(QUrl(QString::fromStdString(service_.origin())),
                                          QList<QSslCertificate>{}, roomyLimits());
  }

  // The failure a call ended with, or none when it returned.
  template <typename T>
  std::optional<PortalFailure> failureOf(Task<T> task) {
    // Only PortalFailure becomes a value. Any other exception, such as await's runtime_error for a
    // hung call, escapes and fails the test.
    try {
      await(std::move(task));
    } catch (const PortalFailure& failure) {
      return failure;
    }
    return std::nullopt;
  }

  Task<PortalClient::Receipt> receipt(PortalClient& client) {
    // A POST with a small JSON body, decoded as Receipt. The path is given without the
    // /client-portal prefix, which the requests recorded later show the client adds.
    return client.call<PortalClient::Receipt>("/support/send", "POST", std::nullopt, std::nullopt,
                                              nlohmann::json{{"m", 1}});
  }

  PortalTestService service_;
};

TEST_F(PortalClientTest, ReplyChecksInTheirOrder) {
  // The time limits have cases of their own on a client with short limits; every other
  // reply is judged by what arrived (an oversized one by its size), never by how long
  // it took.
  auto roomy = makeClient();
  // Used only for the timing cases, so the time limits fire within the test's time.
  auto timed = makeTestClient(service_, shortTestLimits());
  const std::string redirect = service_.origin() + "/client-portal/elsewhere";
  // 2xx with a JSON object decodes, even with extra keys, a missing or null status, or status 201.
  // An empty body, non-JSON, an array or a wrongly typed field is invalidResponse. Redirects are
  // never followed. Every status other than 2xx and 401, including 3xx, 407 and 5xx, becomes
  // unavailable(status), and 401 becomes unauthorized. A body over 2 MiB (2097152 bytes) is
  // invalidResponse, even on 401 or 500, so the size check comes before the status check.
  const struct {
    // The size cap holds with or without a declared length. With an undeclared length, exactly
    // 2097152 bytes still decodes. Silence past the idle limit, and a trickle of pieces that
    // outlasts the whole-transfer limit, both end as transport. A 300 ms delay within the limits
    // still decodes.
    const char* name;
    Script script;
    std::optional<PortalFailure> failure;  // none: decoded
    bool timed = false;                    // on the client with short limits
  } cases[] = {
      {"200 receipt", {.body = R"({"status":"ok"})"}, std::nullopt},
      {"extra keys", {.body = R"({"status":null,"more":[1,2]})"}, std::nullopt},
      {"201 without status key", {.status = 201, .body = "{}"}, std::nullopt},
      {"204 empty", {.status = 204}, PortalFailure::invalidResponse()},
      {"200 empty", {.status = 200}, PortalFailure::invalidResponse()},
      {"200 not JSON", {.body = "<html>"}, PortalFailure::invalidResponse()},
      {"200 array for a record", {.body = "[]"}, PortalFailure::invalidResponse()},
      {"200 wrong type", {.body = R"({"status":5})"}, PortalFailure::invalidResponse()},
      {"302 not followed",
       {.status = 302, .redirectTo = redirect},
       PortalFailure::unavailable(302)},
      {"401", {.status = 401, .body = R"({"detail":"no"})"}, PortalFailure::unauthorized()},
      {"401 empty", {.status = 401}, PortalFailure::unauthorized()},
      {"401 of 3 MiB", {.status = 401, .bodyBytes = 3u << 20}, PortalFailure::invalidResponse()},
      {"404", {.status = 404, .body = "{}"}, PortalFailure::unavailable(404)},
      {"409", {.status = 409}, PortalFailure::unavailable(409)},
      {"429", {.status = 429}, PortalFailure::unavailable(429)},
      {"500", {.status = 500, .body = "oops"}, PortalFailure::unavailable(500)},
      {"400", {.status = 400}, PortalFailure::unavailable(400)},
      {"401 with a challenge",
       {.status = 401, .headers = {{"WWW-Authenticate", R"(Basic realm="service")"}}},
       PortalFailure::unauthorized()},
      {"307 not followed",
       {.status = 307, .redirectTo = redirect},
       PortalFailure::unavailable(307)},
      {"308 not followed",
       {.status = 308, .redirectTo = redirect},
       PortalFailure::unavailable(308)},
      {"304", {.status = 304}, PortalFailure::unavailable(304)},
      {"405", {.status = 405}, PortalFailure::unavailable(405)},
      {"407", {.status = 407}, PortalFailure::unavailable(407)},
      {"407 with a challenge",
       {.status = 407, .headers = {{"Proxy-Authenticate", R"(Basic realm="proxy")"}}},
       PortalFailure::unavailable(407)},
      {"410", {.status = 410}, PortalFailure::unavailable(410)},
      {"418", {.status = 418}, PortalFailure::unavailable(418)},
      {"451", {.status = 451}, PortalFailure::unavailable(451)},
      {"502", {.status = 502}, PortalFailure::unavailable(502)},
      {"503", {.status = 503}, PortalFailure::unavailable(503)},
      {"exactly 2 MiB", {.bodyBytes = 2097152}, std::nullopt},
      {"2 MiB and one byte", {.bodyBytes = 2097153}, PortalFailure::invalidResponse()},
      {"500 of 3 MiB", {.status = 500, .bodyBytes = 3u << 20}, PortalFailure::invalidResponse()},
      // Without a declared length the body is cut off where it passes the cap.
      {"exactly 2 MiB, length undeclared", {.bodyBytes = 2097152, .chunked = true}, std::nullopt},
      {"2 MiB and one byte, length undeclared",
       {.bodyBytes = 2097153, .chunked = true},
       PortalFailure::invalidResponse()},
      {"401 of 3 MiB, length undeclared",
       {.status = 401, .bodyBytes = 3u << 20, .chunked = true},
       PortalFailure::invalidResponse()},
      {"late but in time", {.body = "{}", .delay = 300ms}, std::nullopt, true},
      {"silence", {.silence = true}, PortalFailure::transport(), true},
      {"slow transfer",
       {.bodyBytes = 4000, .tricklePieces = 10, .trickleInterval = 400ms},
       PortalFailure::transport(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clearRequests();
    service_.script(c.script);
    // c.timed picks the short-limit client for the three timing cases.
    EXPECT_EQ(failureOf(receipt(c.timed ? *timed : *roomy)), c.failure);
    // Exactly one request per case: a 3xx with a target is not followed, and no failure leads to a
    // second attempt.
    EXPECT_EQ(service_.requests().size(), 1u);  // one transfer, no redirect followed
  }
  // Nothing carries over: the next call on the same clients succeeds.
  for (PortalClient* client : {roomy.get(), timed.get()}) {
    // A failed call, including a timed-out one, leaves nothing behind in the client to spoil the
    // next call.
    service_.script({.body = "{}"});
    EXPECT_EQ(failureOf(receipt(*client)), std::nullopt);
  }
}

// A service of the test's own, on the test's event loop: it reads each request whole,
// counts it, and then either answers it with an empty JSON object, keeping the
// connection open, or closes the connection without a word. `answers` says which for
// the first requests in the order they arrive; every later one is closed on.
class ClosingService {
 public:
  // reply answers with a 200 and keeps the connection, while close drops the connection without
  // sending a status line.
  enum class Answer { reply, close };

  // Serves the test certificate and its elliptic-curve key, read from files, on a free localhost
  // port. Failing to read a file or to listen throws.
  explicit ClosingService(std::vector<Answer> answers) : answers_(std::move(answers)) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(contents(certificates_.certificatePath())));
    tls.setPrivateKey(QSslKey(contents(certificates_.keyPath()), QSsl::Ec));
    server_.setSslConfiguration(tls);
    // Each new connection gets its handlers, and read() runs at once in case bytes are already
    // buffered; those would not raise readyRead again.
    QObject::connect(&server_, &QSslServer::pendingConnectionAvailable, &server_, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket] { read(*socket); });
        // Drops the socket's buffer and deletes it later, because the socket is still inside its
        // own signal.
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, [this, socket] {
          buffers_.remove(socket);
          socket->deleteLater();
        });
        read(*socket);
      }
    });
    if (!server_.listen(QHostAddress::LocalHost)) throw std::runtime_error("cannot listen");
  }

  // A client for this service that trusts its CA.
  std::unique_ptr<PortalClient> client(PortalClient::Limits limits) const {
    return std::make_unique<PortalClient>(
        QUrl(QStringLiteral("https://127.0.0.1:%1").arg(server_.serverPort())),
        QList<QSslCertificate>{QSslCertificate(QByteArray::fromStdString(certificates_.caPem()))},
        limits);
  }
  // The request lines of the whole requests read so far ("POST /client-portal/... HTTP/1.1").
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  static QByteArray contents(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path);
    return file.readAll();
  }

  // Adds new bytes to the socket's buffer, then handles each complete request in turn. The header
  // ends at the first CRLFCRLF, and the body length comes from a Content-Length header matched
  // case-insensitively, or 0 without one. A request is whole once header, separator and body are
  // all buffered. Example: a header ending at 120 with Content-Length 10 needs 120 + 4 + 10 = 134
  // bytes.
  void read(QTcpSocket& socket) {
    QByteArray& buffer = buffers_[&socket];
    buffer += socket.readAll();
    for (;;) {
      const qsizetype end = buffer.indexOf("\r\n\r\n");
      if (end < 0) return;
      qsizetype length = 0;
      const QList<QByteArray> lines = buffer.left(end).split('\n');
      // Skips the request line and looks only at the header lines.
      for (const QByteArray& line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        // colon > 0 ignores lines that have no name before the colon.
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length") {
          length = line.mid(colon + 1).trimmed().toLongLong();
        }
      }
      if (buffer.size() < end + 4 + length) return;  // the body is still coming
      // A request line is recorded only once the whole request has arrived.
      requests_.push_back(lines.front().trimmed().toStdString());
      // Removes the consumed bytes, so a second request already in the buffer is handled by the
      // next pass of the loop.
      buffer.remove(0, end + 4 + length);
      // Answers are assigned by overall arrival order across all connections, not per connection.
      const std::size_t index = requests_.size() - 1;
      // When the answers run out, or the answer is close, the buffered bytes are discarded and the
      // connection is dropped without any reply.
      if (index >= answers_.size() || answers_[index] == Answer::close) {
        buffers_.remove(&socket);
        socket.disconnectFromHost();
        return;
      }
      // A fixed 2-byte body "{}". keep-alive lets the client reuse this connection for its next
      // request, which the second block of the test below relies on.
      socket.write(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Content-Length: 2\r\nConnection: keep-alive\r\n\r\n{}");
    }
  }

  std::vector<Answer> answers_;
  TestCertificates certificates_;
  QSslServer server_;
  QHash<QTcpSocket*, QByteArray> buffers_;
  std::vector<std::string> requests_;
};

TEST_F(PortalClientTest, ARequestWhoseConnectionClosesBeforeAnyReplyIsSentOnce) {
  using Answer = ClosingService::Answer;
  MacSession session;
  // Only deviceID, token and deviceKey are set by hand. That is enough for each call below to send
  // its request.
  session.deviceID = QUuid("{6f9619ff-8b86-d011-b42d-00c04fc964ff}");
  session.token = Secret("token");
  session.deviceKey = Secret("device-key");
  const QUuid newDevice("{0e8a3c5d-1b2f-4a6e-9c7d-8f0a1b2c3d4e}");
  // Every call returns Task<bool> so the three different calls share one type. line is the request
  // line the service must record for that call.
  const struct {
    const char* name;
    std::function<Task<bool>(PortalClient&)> call;
    std::string line;
  } calls[] = {
      {"account set-up",
       [&](PortalClient& c) -> Task<bool> {
         co_await c.bootstrap(newDevice);
         co_return true;
       },
       "POST /client-portal/auth/auto/bootstrap HTTP/1.1"},
      {"help-desk post",
       [&](PortalClient& c) -> Task<bool> {
         co_await c.sendSupport(session.clone(), "Hello", std::nullopt);
         co_return true;
       },
       "POST /client-portal/support/send HTTP/1.1"},
      {"server list",
       [&](PortalClient& c) -> Task<bool> {
         co_await c.servers(session.clone());
         co_return true;
       },
       "GET /client-portal/servers HTTP/1.1"},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    {
      // Roomy limits: the call can end only because the connection closed.
      SCOPED_TRACE("new connection");
      ClosingService service({Answer::close});
      auto client = service.client(roomyLimits());
      // Transport, with exactly one recorded request line: the client does not send the request
      // again even though no reply byte arrived.
      EXPECT_EQ(failureOf(call.call(*client)), PortalFailure::transport());
      EXPECT_EQ(service.requests(), std::vector<std::string>{call.line});
    }
    {
      // The first reply leaves the connection open for the next request; a client
      // that keeps connections alive sends the second there.
      SCOPED_TRACE("after a kept-alive reply");
      ClosingService service({Answer::reply, Answer::close});
      auto client = service.client(roomyLimits());
      EXPECT_EQ(failureOf(receipt(*client)), std::nullopt);  // answered: the service counts
      EXPECT_EQ(failureOf(call.call(*client)), PortalFailure::transport());
      // Two lines in all: the call went out once, and was not resent when its connection closed.
      EXPECT_EQ(service.requests(),
                (std::vector<std::string>{"POST /client-portal/support/send HTTP/1.1", call.line}));
    }
  }
}

TEST_F(PortalClientTest, ACookieTheServiceSetsIsNeverSentBack) {
  auto client = makeClient();
  // The first answer sets a cookie and the second does not.
  service_.script({.body = "{}", .headers = {{"Set-Cookie", "sid=abc; Path=/"}}});
  service_.script({.body = "{}"});
  EXPECT_EQ(failureOf(receipt(*client)), std::nullopt);
  EXPECT_EQ(failureOf(receipt(*client)), std::nullopt);
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request must carry no Cookie header, so the client keeps no cookie from the first
  // reply.
  EXPECT_FALSE(requests[1].header("Cookie").has_value());
}

TEST_F(PortalClientTest, TheExactCapIsDecodedAndListsMayBeEmpty) {
  // The product's own limits: 2 MiB over TLS may take longer than the short
  // test limits on a loaded machine, and no limit is under test here.
  auto client = makeTestClient(service_, PortalClient::Limits{});
  // A body of exactly maxReplyBytes, the largest allowed.
  service_.script({.bodyBytes = PortalClient::maxReplyBytes});
  const auto reply = await(receipt(*client));
  ASSERT_TRUE(reply.status.has_value());
  // The body is a JSON object whose status string fills all but the 13 bytes of {"status":""}, so
  // the decoded status has 2097152 − 13 characters.
  EXPECT_EQ(reply.status->size(), 2097152u - 13u);

  const auto account = service_.createAccount("6f9619ff-8b86-d011-b42d-00c04fc964ff");
  service_.script({.body = "[]"});
  // An empty JSON array decodes as an empty server list, not as a failure.
  EXPECT_TRUE(await(client->servers(testSession(account))).empty());
}

TEST_F(PortalClientTest, ServerCertificatesNeedATrustedIssuer) {
  auto untrusting = makeClient(false);
  // The service's certificate has no trusted issuer, so the connection fails and the call ends as
  // transport.
  EXPECT_EQ(failureOf(receipt(*untrusting)), PortalFailure::transport());
}

TEST_F(PortalClientTest, ARefusedRequestSendsNothing) {
  auto client = makeClient();
  // A path with a space, the unsupported method PUT, and a picture id "a/b" with a slash are all
  // refused as invalidRequest before any connection is made.
  EXPECT_EQ(failureOf(client->call<PortalClient::Receipt>("/a b", "GET", std::nullopt, std::nullopt,
                                                          std::nullopt)),
            PortalFailure::invalidRequest());
  EXPECT_EQ(failureOf(client->call<PortalClient::Receipt>("/x", "PUT", std::nullopt, std::nullopt,
                                                          std::nullopt)),
            PortalFailure::invalidRequest());
  EXPECT_EQ(failureOf(client->supportPicture(MacSession{}, 1, "a/b")),
            PortalFailure::invalidRequest());
  // Nothing reached the service for any of the three refused calls.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(PortalClientTest, CancellingDuringTheTransferEndsWithCancellation) {
  // Both limits are well past the 5 s this test allows, so only cancellation can end the call in
  // time.
  auto client = makeTestClient(service_, PortalClient::Limits{10s, 20s});
  service_.script({.silence = true});
  bool cancelled = false;
  bool other = false;
  auto task = spawn([&]() -> Task<> {
    try {
      co_await receipt(*client);
    } catch (const CancellationError&) {
      cancelled = true;
    } catch (...) {
      other = true;
    }
  });
  QElapsedTimer clock;
  clock.start();
  // Runs the event loop until the service has the request, for up to 5 s, so the cancel lands
  // while the transfer is under way.
  while (service_.requests().empty() && clock.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  ASSERT_EQ(service_.requests().size(), 1u);
  task.cancel();
  ASSERT_TRUE(waitForFinished(task, 5s));
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(other);
  // Finishing in under 5 s shows the call ended on the cancel, not on a time limit.
  EXPECT_LT(clock.elapsed(), 5000);
}

TEST_F(PortalClientTest, CancellingAfterTheReplyArrivedDropsIt) {
  auto client = makeClient();
  service_.script({.body = R"({"status":"ok"})"});
  bool cancelled = false;
  TaskHandle task = spawn([&]() -> Task<> {
    try {
      co_await receipt(*client);
    } catch (const CancellationError&) {
      cancelled = true;
    }
  });
  // Queued behind the task's start: the call has made its transfer, which has not
  // touched the network yet.
  bool replied = false;
  bool watched = false;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [&] {
        // The call's transfer is a child object of the client. If it is not found yet, watched
        // stays false and the test fails rather than passing without checking anything.
        auto* transfer = client->findChild<PortalTransfer*>();
        if (transfer == nullptr) return;
        watched = true;
        // Runs once the whole reply is in, before the call resumes to examine it.
        QObject::connect(transfer, &PortalTransfer::finished, transfer, [&](bool whole) {
          // whole is true only when the entire reply was received.
          replied = whole;
          task.cancel();
        });
      },
      Qt::QueuedConnection);
  ASSERT_TRUE(waitForFinished(task, 5s));
  ASSERT_TRUE(watched);
  EXPECT_TRUE(replied);
  // The reply arrived whole, yet the call ends in CancellationError: a cancel before the call
  // resumes wins over a received reply.
  EXPECT_TRUE(cancelled);
  // Exactly one request: a cancel after the reply does not lead to another request.
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(PortalClientTest, ACancelledTaskSendsNothing) {
  auto client = makeClient();
  bool cancelled = false;
  auto task = spawn([&]() -> Task<> {
    try {
      co_await receipt(*client);
    } catch (const CancellationError&) {
      cancelled = true;
    }
  });
  // Cancelled straight after spawn, before waitForFinished runs the loop, so the call ends before
  // sending anything.
  task.cancel();
  ASSERT_TRUE(waitForFinished(task, 5s));
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(PortalClientTest, InvalidateAbortsRunningTransfersAndLaterCalls) {
  auto client = makeClient();
  service_.script({.silence = true});
  std::optional<PortalFailure> failure;
  auto task = spawn([&]() -> Task<> {
    try {
      co_await receipt(*client);
    } catch (const PortalFailure& f) {
      failure = f;
    }
  });
  // Polls every 5 ms until the silent service has the request, then invalidates the client under
  // the running call.
  auto invalidator = spawn([&]() -> Task<> {
    while (service_.requests().empty()) co_await sleepFor(5ms);
    client->invalidate();
  });
  ASSERT_TRUE(waitForFinished(task, 5s));
  ASSERT_TRUE(waitForFinished(invalidator, 5s));
  // The running call ends as transport, and a later call on the same client fails the same way
  // without reaching the service, so one request is recorded in all.
  EXPECT_EQ(failure, PortalFailure::transport());
  EXPECT_EQ(failureOf(receipt(*client)), PortalFailure::transport());
  EXPECT_EQ(service_.requests().size(), 1u);

  PortalClient unused(QUrl("https://127.0.0.1:1"), {}, shortTestLimits());
  // Invalidating before any call already makes the first call fail as transport.
  unused.invalidate();  // before any call
  EXPECT_EQ(failureOf(receipt(unused)), PortalFailure::transport());
}

TEST_F(PortalClientTest, ACallOutlivingItsClientEndsInTransport) {
  auto client = makeClient();
  service_.script({.silence = true});
  std::optional<PortalFailure> failure;
  // The task holds a raw pointer, so the call can outlive the unique_ptr that owns the client.
  auto task = spawn([&, c = client.get()]() -> Task<> {
    try {
      co_await receipt(*c);
    } catch (const PortalFailure& f) {
      failure = f;
    }
  });
  QElapsedTimer clock;
  clock.start();
  while (service_.requests().empty() && clock.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  // Destroying the client while its call waits on the silent service must end the call as
  // transport within the wait below.
  client.reset();
  ASSERT_TRUE(waitForFinished(task, 5s));
  EXPECT_EQ(failure, PortalFailure::transport());
}

TEST_F(PortalClientTest, EachEndpointSendsItsCredentialsAndBody) {
  auto client = makeClient();
  const QUuid newDevice("{0e8a3c5d-1b2f-4a6e-9c7d-8f0a1b2c3d4e}");
  const std::string newDeviceText = "0e8a3c5d-1b2f-4a6e-9c7d-8f0a1b2c3d4e";
  const auto account = service_.createAccount("6f9619ff-8b86-d011-b42d-00c04fc964ff");
  const MacSession session = testSession(account);
  const QByteArray jpeg("\xff\xd8\xff\xe0jpeg bytes", 14);
  const std::string jpegBase64 = jpeg.toBase64().toStdString();

  // device: only the new device's X-Device-Id. sessionWithoutBearer: the device id and device key,
  // without Authorization. session: all three, with a Bearer token.
  enum class Credentials { device, sessionWithoutBearer, session };
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string method;
    std::string path;
    Credentials credentials;
    std::optional<nlohmann::json> body;
  };
  // Filled by earlier cases and read by later ones, so the order of cases matters: register comes
  // before switch and configuration, and messages before reply and picture.
  std::int64_t deviceID = 0;
  std::int64_t ticketID = 0;
  const std::vector<Case> cases = {
      {"servers", [&] { EXPECT_EQ(await(client->servers(session.clone())).size(), 3u); }, "GET",
       "/servers", Credentials::session, std::nullopt},
      {"unread", [&] { EXPECT_EQ(await(client->unreadCount(session.clone())).unread, 0); }, "GET",
       "/support/unread-count", Credentials::session, std::nullopt},
      {"register device", [&] { deviceID = await(client->registerDevice(session.clone(), 2)).id; },
       "POST", "/devices", Credentials::session,
       nlohmann::json{{"label", "Mac"}, {"initial_server_id", 2}}},
      {"switch server", [&] { await(client->switchServer(session.clone(), deviceID, 1)); }, "POST",
       "/devices/1/switch-server", Credentials::session, nlohmann::json{{"server_id", 1}}},
      {"configuration",
       [&] {
         const auto configuration = await(client->configuration(session.clone(), deviceID, 1));
         ASSERT_TRUE(configuration.config_text.has_value());
         // The configuration text contains a [Peer] section.
         EXPECT_NE(configuration.config_text->view().find("[Peer]"), std::string::npos);
       },
       "GET", "/devices/1/config/1", Credentials::session, std::nullopt},
      {"capabilities",
       [&] {
         const auto capabilities = await(client->supportCapabilities(session.clone()));
         EXPECT_TRUE(capabilities.images);
         EXPECT_EQ(capabilities.max_image_bytes, 716800);
       },
       "GET", "/support/capabilities", Credentials::session, std::nullopt},
      {"send", [&] { await(client->sendSupport(session.clone(), "Hello", jpeg)); }, "POST",
       "/support/send", Credentials::session,
       nlohmann::json{{"message", "Hello"},
                      {"subject", "Mobile chat"},
                      {"image", {{"data_base64", jpegBase64}}}}},
      {"messages",
       [&] {
         const auto tickets = await(client->supportMessages(session.clone()));
         ASSERT_EQ(tickets.size(), 1u);
         ticketID = tickets[0].id;
         EXPECT_EQ(tickets[0].subject, "Mobile chat");
       },
       "GET", "/support/messages", Credentials::session, std::nullopt},
      {"reply",
       [&] { await(client->replySupport(session.clone(), ticketID, "More", std::nullopt)); },
       "POST", "/support/1/reply", Credentials::session, nlohmann::json{{"message", "More"}}},
      {"picture",
       [&] {
         // The image id is taken from the service's record of the ticket created by the send case.
         const auto tickets = service_.tickets(account.id);
         const std::string imageID = tickets[0]["attachments"][0]["id"];
         service_.clearRequests();
         const auto picture = await(client->supportPicture(session.clone(), ticketID, imageID));
         EXPECT_EQ(picture.media_type, "image/jpeg");
         EXPECT_EQ(picture.data_base64, jpegBase64);
         // The path contains the image id, which is unknown when the table is built, so it is
         // checked here and the table's path is left empty.
         EXPECT_EQ(service_.requests().at(0).path, "/client-portal/support/images/1/" + imageID);
       },
       "GET", "", Credentials::session, std::nullopt},
      {"name",
       [&] {
         const auto name = await(client->saveName(session.clone(), "alice"));
         EXPECT_EQ(name.name, "alice");
         EXPECT_EQ(name.account_reference, "HRX-1");
       },
       "POST", "/auth/auto/name", Credentials::session, nlohmann::json{{"name", "alice"}}},
      {"resume",
       [&] {
         const auto reply = await(client->resume(session.clone()));
         EXPECT_EQ(reply.user.id, account.id);
       },
       "POST", "/auth/auto/resume", Credentials::sessionWithoutBearer,
       nlohmann::json{{"device_id", account.deviceID}}},
      {"recover",
       [&] {
         // The recovery code goes in the body, together with the new device's id, and the reply
         // brings a fresh device key.
         const auto reply = await(client->recover(newDevice, Secret(account.recoveryCode)));
         EXPECT_EQ(reply.user.id, account.id);
         EXPECT_TRUE(reply.device_key.has_value());
       },
       "POST", "/auth/auto/recover", Credentials::device,
       nlohmann::json{{"device_id", newDeviceText}, {"recovery_code", account.recoveryCode}}},
      {"bootstrap",
       [&] {
         const auto reply = await(client->bootstrap(newDevice));
         // The bootstrap creates another account, whose id is higher than that of the existing
         // one.
         EXPECT_GT(reply.user.id, account.id);
       },
       "POST", "/auth/auto/bootstrap", Credentials::device,
       nlohmann::json{{"device_id", newDeviceText}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clearRequests();
    c.call();
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, c.method);
    // An empty path means the case checked its own path.
    if (!c.path.empty()) {
      EXPECT_EQ(request.path, "/client-portal" + c.path);
    }
    // These three headers go with every request, whatever its credentials.
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("X-Client-App"), "harbrix");
    EXPECT_EQ(request.header("X-Client-Platform"), "macos");
    switch (c.credentials) {
      case Credentials::device:
        EXPECT_EQ(request.header("X-Device-Id"), newDeviceText);
        EXPECT_FALSE(request.header("Authorization").has_value());
        EXPECT_FALSE(request.header("X-App-Device-Key").has_value());
        break;
      case Credentials::sessionWithoutBearer:
        EXPECT_EQ(request.header("X-Device-Id"), account.deviceID);
        EXPECT_FALSE(request.header("Authorization").has_value());
        // Credentials are compared without printing them.
        EXPECT_TRUE(request.header("X-App-Device-Key") == account.deviceKey)
            << "X-App-Device-Key differs";
        break;
      case Credentials::session:
        EXPECT_EQ(request.header("X-Device-Id"), account.deviceID);
        EXPECT_TRUE(request.header("Authorization") == "Bearer " + account.accessToken)
            << "Authorization differs";
        EXPECT_TRUE(request.header("X-App-Device-Key") == account.deviceKey)
            << "X-App-Device-Key differs";
        break;
    }
    // No endpoint ever sends a Cookie header.
    EXPECT_FALSE(request.header("Cookie").has_value());
    if (c.body) {
      // The recovery request's body holds the recovery code.
      EXPECT_TRUE(request.json() == *c.body) << "body differs";
      EXPECT_EQ(request.header("Content-Type"), "application/json");
    } else {
      // A request without a body sends neither body bytes nor a Content-Type.
      EXPECT_TRUE(request.body.empty());
      EXPECT_FALSE(request.header("Content-Type").has_value());
    }
  }
}

TEST_F(PortalClientTest, DeletionEndpoint) {
  auto client = makeClient();
  const auto account = service_.createAccount("6f9619ff-8b86-d011-b42d-00c04fc964ff");
  EXPECT_TRUE(await(client->deleteAccount(testSession(account))).deleted);
  const auto request = service_.requests().at(0);
  EXPECT_EQ(request.path, "/client-portal/auth/delete-account");
  // The body must carry the fixed confirmation text "DELETE".
  EXPECT_EQ(request.json(), (nlohmann::json{{"confirmation", "DELETE"}}));
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("X-Device-Id"), account.deviceID);
  EXPECT_TRUE(request.header("Authorization") == "Bearer " + account.accessToken)
      << "Authorization differs";
  EXPECT_TRUE(request.header("X-App-Device-Key") == account.deviceKey)
      << "X-App-Device-Key differs";
  // The service no longer holds any account once the deletion is done.
  EXPECT_TRUE(service_.accounts().empty());
  // The account is gone: its credentials are refused.
  EXPECT_EQ(failureOf(client->servers(testSession(account))), PortalFailure::unauthorized());
}

TEST(PortalClientRecordsTest, ReplyRecordsDecodeByTheRule) {
  // A generic lambda: true if the decoder returned, false if it threw DecodingError. Any other
  // exception propagates.
  const auto decodes = [](auto decode, const char* text) {
    try {
      decode(std::string(text));
      return true;
    } catch (const DecodingError&) {
      return false;
    }
  };
  const auto receipt = [](const std::string& t) { decoding::decode<PortalClient::Receipt>(t); };
  const auto unread = [](const std::string& t) { decoding::decode<PortalClient::Unread>(t); };
  const auto configuration = [](const std::string& t) {
    decoding::decode<PortalClient::Configuration>(t);
  };
  const auto name = [](const std::string& t) { decoding::decode<PortalClient::Name>(t); };
  const auto deletion = [](const std::string& t) { decoding::decode<PortalClient::Deletion>(t); };
  const auto capabilities = [](const std::string& t) {
    decoding::decode<PortalClient::SupportCapabilities>(t);
  };
  const auto picture = [](const std::string& t) {
    decoding::decode<PortalClient::SupportPicture>(t);
  };
  // Receipt: status is optional and nullable, and extra keys are ignored. A non-string status or a
  // non-object body is refused.
  EXPECT_TRUE(decodes(receipt, "{}"));
  EXPECT_TRUE(decodes(receipt, R"({"status":null})"));
  EXPECT_TRUE(decodes(receipt, R"({"status":"queued","x":1})"));
  EXPECT_FALSE(decodes(receipt, R"({"status":1})"));
  EXPECT_FALSE(decodes(receipt, "[]"));
  // Unread requires an integer: a string, a fraction, null or a missing key is refused, while −1
  // decodes.
  EXPECT_TRUE(decodes(unread, R"({"unread":3})"));
  EXPECT_TRUE(decodes(unread, R"({"unread":-1})"));  // the flow refuses it
  EXPECT_FALSE(decodes(unread, R"({"unread":"3"})"));
  EXPECT_FALSE(decodes(unread, R"({"unread":2.5})"));
  EXPECT_FALSE(decodes(unread, R"({"unread":null})"));
  EXPECT_FALSE(decodes(unread, "{}"));
  // Every Configuration key is optional, but a present key of the wrong type is refused.
  EXPECT_TRUE(decodes(configuration, "{}"));
  EXPECT_FALSE(decodes(configuration, R"({"config":7})"));
  // Name needs both name and account_reference.
  EXPECT_TRUE(decodes(name, R"({"name":"a","account_reference":"HRX-1"})"));
  EXPECT_FALSE(decodes(name, R"({"name":"a"})"));
  // Deletion takes only a real boolean: neither the string "true" nor the number 1 is accepted.
  EXPECT_TRUE(decodes(deletion, R"({"deleted":false})"));
  EXPECT_FALSE(decodes(deletion, R"({"deleted":"true"})"));
  EXPECT_FALSE(decodes(deletion, R"({"deleted":1})"));
  EXPECT_TRUE(decodes(capabilities, R"({"images":true,"max_image_bytes":1})"));
  EXPECT_FALSE(decodes(capabilities, R"({"images":true})"));
  EXPECT_FALSE(decodes(capabilities, R"({"images":true,"max_image_bytes":"716800"})"));
  // Any media type and empty data decode. Judging an image is left to other code, such as
  // MacSupportImage::valid.
  EXPECT_TRUE(decodes(picture, R"({"media_type":"image/png","data_base64":""})"));
  EXPECT_FALSE(decodes(picture, R"({"media_type":"image/jpeg"})"));

  // config_text and config are read independently. Null gives no value, and neither key stands in
  // for the other.
  const auto both = decoding::decode<PortalClient::Configuration>(
      R"({"config_text":null,"config":"[Interface]"})");
  EXPECT_FALSE(both.config_text.has_value());
  ASSERT_TRUE(both.config.has_value());
  EXPECT_EQ(both.config->view(), "[Interface]");
  // An empty config_text is kept as a present, empty value, not treated as absent.
  const auto empty =
      decoding::decode<PortalClient::Configuration>(R"({"config_text":"","config":"other"})");
  ASSERT_TRUE(empty.config_text.has_value());
  EXPECT_EQ(empty.config_text->view(), "");
}

}  // namespace
}  // namespace harbrix
