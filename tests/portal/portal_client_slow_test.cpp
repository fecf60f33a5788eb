// The client's two time limits at their shipped values: 15 s without data and 25 s
// for a whole transfer.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSslCertificate>
#include <chrono>
#include <exception>
#include <optional>

#include "portal/portal_client.h"
#include "portal_test_client.h"
#include "portal_test_service.h"
#include "tasks/task.h"

namespace harbrix {
namespace {

using namespace std::chrono_literals;

class PortalClientSlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QCoreApplication::instance() == nullptr) {
      static int argc = 1;
      static char name[] = "harbrix_portal_slow_tests";
      static char* argv[] = {name, nullptr};
      new QCoreApplication(argc, argv);
    }
  }

  // Seconds until a receipt call ended, and the failure it ended with.
  std::pair<double, std::optional<PortalFailure>> timeCall() {
    auto client = makeTestClient(service_, PortalClient::Limits{});
    std::optional<PortalFailure> failure;
    QElapsedTimer clock;
    clock.start();
    auto task = spawn([&]() -> Task<> {
      try {
        co_await client->call<PortalClient::Receipt>("/support/unread-count", "GET", std::nullopt,
                                                     std::nullopt, std::nullopt);
      } catch (const PortalFailure& f) {
        failure = f;
      }
    });
    EXPECT_TRUE(waitForFinished(task, 60s));
    return {static_cast<double>(clock.elapsed()) / 1000.0, failure};
  }

  PortalTestService service_;
};

TEST_F(PortalClientSlowTest, FifteenSecondsOfSilenceEndInTransport) {
  service_.script({.silence = true});
  const auto [seconds, failure] = timeCall();
  EXPECT_EQ(failure, PortalFailure::transport());
  // Qt's coarse timers may fire up to 5 % early.
  EXPECT_GE(seconds, 14.25);
  EXPECT_LT(seconds, 20.0);
}

TEST_F(PortalClientSlowTest, ATransferLongerThanTwentyFiveSecondsEndsInTransport) {
  // A piece every 2 s keeps the idle limit from firing; the whole takes 30 s.
  service_.script({.bodyBytes = 3000, .tricklePieces = 15, .trickleInterval = 2s});
  const auto [seconds, failure] = timeCall();
  EXPECT_EQ(failure, PortalFailure::transport());
  EXPECT_GE(seconds, 23.75);
  EXPECT_LT(seconds, 29.0);
}

}  // namespace
}  // namespace harbrix
