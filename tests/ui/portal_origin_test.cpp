// Where the app's service client goes: the compiled-in origin unless whoever
// runs the app names a loopback HTTPS origin, with an optional CA file that is
// trusted for it alone.

#include "ui/portal_origin.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>

#include "portal_test_client.h"
#include "portal_test_service.h"
#include "tasks/task.h"
#include "ui_test_support.h"

namespace harbrix {
namespace {

// Starts from an empty QProcessEnvironment, not the process's, so variables set where the tests
// run cannot change the outcome.
QProcessEnvironment environment(std::initializer_list<std::pair<QString, QString>> values) {
  QProcessEnvironment result;
  for (const auto& [name, value] : values) result.insert(name, value);
  return result;
}

TEST(PortalOrigin, AcceptsOnlyALoopbackHttpsOriginAndAPemFileBesideIt) {
  QTemporaryDir dir;
  const QString notPem = dir.filePath("not.pem");
  std::ofstream(notPem.toStdString()) << "not a certificate\n";
  // The service supplies a real CA file for the accepted case.
  PortalTestService service;
  const QString ca = QString::fromStdString(service.caPath());
  struct Case {
    const char* name;
    std::optional<QString> origin;
    std::optional<QString> caFile;
    bool accepted;
  };
  const Case cases[] = {
      {"nothing set: the shipped client", std::nullopt, std::nullopt, true},
      {"loopback address", "https://127.0.0.1:8443", std::nullopt, true},
      {"localhost with a slash", "https://localhost:8443/", std::nullopt, true},
      {"IPv6 loopback", "https://[::1]:8443", std::nullopt, true},
      {"with its CA", "https://127.0.0.1:8443", ca, true},
      {"plain http", "http://127.0.0.1:8443", std::nullopt, false},
      {"another host", "https://api.example.com", std::nullopt, false},
      {"a name ending like localhost", "https://localhost.example.com", std::nullopt, false},
      {"a path", "https://127.0.0.1:8443/client-portal", std::nullopt, false},
      {"a query", "https://127.0.0.1:8443?x=1", std::nullopt, false},
      {"user info", "https://user@127.0.0.1:8443", std::nullopt, false},
      {"empty", "", std::nullopt, false},
      {"CA without origin", std::nullopt, ca, false},
      {"missing CA file", "https://127.0.0.1:8443", dir.filePath("none.pem"), false},
      {"CA file without a certificate", "https://127.0.0.1:8443", notPem, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QProcessEnvironment env;
    if (c.origin) env.insert("HARBRIX_PORTAL_ORIGIN", *c.origin);
    if (c.caFile) env.insert("HARBRIX_PORTAL_CA_FILE", *c.caFile);
    // The result holds a client when accepted and a message otherwise.
    const auto result = makeAppPortalClient(env);
    EXPECT_EQ(std::holds_alternative<std::unique_ptr<PortalClient>>(result), c.accepted);
    if (!c.accepted) {
      // A rejection always carries a reason to show.
      EXPECT_FALSE(std::get<QString>(result).isEmpty());
    }
  }
}

// The override reaches the named service, and its CA is what makes the TLS
// handshake succeed there: without it the request never arrives.
TEST(PortalOrigin, TheClientTalksToTheNamedServiceTrustingItsCa) {
  testing::ensureApp();
  PortalTestService service;
  const QString origin = QString::fromStdString(service.origin());
  const QString ca = QString::fromStdString(service.caPath());
  const MacSession session =
      testSession(service.createAccount("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
  // Builds a client from `env`, runs one servers request in a task, and returns the failure kind,
  // or none when the service answered; it takes the client from the result, so `env` must be
  // accepted.
  const auto outcome = [&](const QProcessEnvironment& env) {
    auto made = makeAppPortalClient(env);
    std::unique_ptr<PortalClient> client = std::move(std::get<0>(made));
    std::optional<PortalFailure::Case> failure;
    const TaskHandle task = spawn([&]() -> Task<> {
      try {
        (void)co_await client->servers(session.clone());
      } catch (const PortalFailure& f) {
        failure = f.kind();
      }
    });
    // Up to 60 seconds for the request to finish or fail.
    EXPECT_TRUE(waitForFinished(task, std::chrono::seconds(60)));
    return failure;
  };
  // Cleared so only requests that reach the service through these clients are counted.
  service.clearRequests();
  EXPECT_EQ(outcome(environment({{"HARBRIX_PORTAL_ORIGIN", origin}})),
            PortalFailure::Case::transport)
      << "without the CA the handshake fails";
  // A failed handshake leaves the service with no request at all.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(
      outcome(environment({{"HARBRIX_PORTAL_ORIGIN", origin}, {"HARBRIX_PORTAL_CA_FILE", ca}})),
      std::nullopt)
      << "with it the service answers";
  ASSERT_EQ(service.requests().size(), 1u);
  // The request goes to the named origin under the portal's path.
  EXPECT_EQ(service.requests()[0].path, "/client-portal/servers");
}

}  // namespace
}  // namespace harbrix
