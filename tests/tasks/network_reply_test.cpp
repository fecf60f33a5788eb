/*
 * Tests the coroutine wait `finished(reply)` on a QNetworkReply against a loopback HTTP listener
 * that either answers every request at once or holds each connection silent. Each test spawns a
 * task that sends a GET through the fixture's manager and then waits for the task with
 * waitForFinished under a five-second limit. The answering case checks the body and that a second
 * wait on a finished reply returns. The silent cases check that a cancel, whether it comes during
 * the wait or before it starts, throws CancellationError and aborts the reply.
 */
#include "tasks/network_reply.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <chrono>
#include <memory>

#include "tasks/sleep.h"
#include "tasks/task.h"

namespace harbrix {
namespace {

using namespace std::chrono_literals;

// A plain HTTP listener on loopback: answers every request at once, or never.
class Listener {
 public:
  explicit Listener(bool answer) {
    // Port 0 lets the system pick a free port, which url() reads back through serverPort().
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this, answer] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        if (!answer) continue;  // kept open and silent
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
          socket->readAll();
          // Content-Length 5 matches "hello", and the close lets the reply end once the body has
          // arrived.
          socket->write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
          socket->disconnectFromHost();
        });
      }
    });
  }
  QUrl url() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server_.serverPort()));
  }

 private:
  QTcpServer server_;
};

class NetworkReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Created once for the whole process and never deleted, so later tests find it through
    // instance(); argc and argv are static because QCoreApplication needs them valid for its
    // lifetime.
    if (QCoreApplication::instance() == nullptr) {
      static int argc = 1;
      static char name[] = "harbrix_tasks_tests";
      static char* argv[] = {name, nullptr};
      new QCoreApplication(argc, argv);
    }
  }
  QNetworkAccessManager manager_;
};

TEST_F(NetworkReplyTest, AwaitsTheFinishedReply) {
  Listener listener(true);
  QByteArray body;
  auto task = spawn([&]() -> Task<> {
    // The unique_ptr deletes the reply when the task body ends, whether or not the wait threw.
    std::unique_ptr<QNetworkReply> reply(manager_.get(QNetworkRequest(listener.url())));
    co_await finished(reply.get());
    body = reply->readAll();
    co_await finished(reply.get());  // already finished: at once
  });
  ASSERT_TRUE(waitForFinished(task, 5s));
  EXPECT_EQ(body, "hello");
}

TEST_F(NetworkReplyTest, CancelAbortsTheTransferAndThrows) {
  Listener listener(false);
  bool cancelled = false;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  QElapsedTimer clock;
  clock.start();
  auto task = spawn([&]() -> Task<> {
    std::unique_ptr<QNetworkReply> reply(manager_.get(QNetworkRequest(listener.url())));
    try {
      co_await finished(reply.get());
    } catch (const CancellationError&) {
      cancelled = true;
    }
    error = reply->error();
  });
  auto canceller = spawn([&]() -> Task<> {
    // The delay lets the cancel land while the task is already inside the wait rather than before
    // it starts.
    co_await sleepFor(50ms);
    task.cancel();
  });
  ASSERT_TRUE(waitForFinished(task, 5s));
  ASSERT_TRUE(waitForFinished(canceller, 5s));
  EXPECT_TRUE(cancelled);
  // OperationCanceledError is what Qt gives a reply ended by abort(), so the cancel stopped the
  // transfer and did not merely end the wait.
  EXPECT_EQ(error, QNetworkReply::OperationCanceledError);
  // Well under the five-second limit, which shows the wait ended with the cancel and not with a
  // timeout.
  EXPECT_LT(clock.elapsed(), 5000);
}

TEST_F(NetworkReplyTest, AnAlreadyCancelledTaskAbortsBeforeWaiting) {
  Listener listener(false);
  bool cancelled = false;
  bool aborted = false;
  auto task = spawn([&]() -> Task<> {
    std::unique_ptr<QNetworkReply> reply(manager_.get(QNetworkRequest(listener.url())));
    try {
      co_await finished(reply.get());
    } catch (const CancellationError&) {
      cancelled = true;
    }
    aborted = reply->isFinished();
  });
  // Spawn runs the body only after the current event, so the cancel comes before the first wait;
  // isFinished below shows the reply was aborted anyway.
  task.cancel();
  ASSERT_TRUE(waitForFinished(task, 5s));
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(aborted);
}

}  // namespace
}  // namespace harbrix
