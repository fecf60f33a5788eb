/*
 * Tests PortalRequest::make, which checks a path, method, optional session, optional device
 * identifier and optional JSON body and then builds an HTTPS request under the /client-portal
 * prefix. The tests cover which paths and methods are accepted, which headers each kind of
 * credential adds, checks on session credentials, body size limits that depend on path and method,
 * and compact body serialisation. Every refused input must throw PortalFailure::invalidRequest,
 * which expectRefused asserts. Headers that carry secrets are compared through Secret::equals so
 * their values are never printed.
 */
#include "portal/portal_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "portal/portal_failure.h"

namespace harbrix {
namespace {

// The session helper puts sessionDevice into its sessions, while bareDevice is only passed as a
// separate argument. Headers carry both as lowercase text without braces.
const QUuid sessionDevice("{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
const QUuid bareDevice("{0E8A3C5D-1B2F-4A6E-9C7D-8F0A1B2C3D4E}");

// The default token "tok-123" and the 40-character key match the header values expected below.
MacSession session(std::string token = "tok-123", std::string deviceKey = std::string(40, 'k')) {
  MacSession s;
  s.deviceID = sessionDevice;
  s.token = Secret(token);
  s.deviceKey = Secret(deviceKey);
  s.recoveryCode = Secret(std::string(30, 'r'));
  s.user.id = 5;
  s.user.username = "user";
  return s;
}

// Any other exception type escapes the catch and fails the test.
void expectRefused(std::string_view path, std::string_view method,
                   const std::optional<MacSession>& s, const std::optional<nlohmann::json>& body) {
  try {
    PortalRequest::make(path, method, s, std::nullopt, body);
    ADD_FAILURE() << "accepted: " << path << " " << method;
  } catch (const PortalFailure& failure) {
    EXPECT_EQ(failure, PortalFailure::invalidRequest()) << path;
  }
}

// The origin must be a valid https URL whose path is empty or "/".
TEST(PortalRequestTest, OriginIsAnHttpsOriginWithoutAPath) {
  const QUrl& origin = PortalRequest::origin();
  EXPECT_TRUE(origin.isValid());
  EXPECT_EQ(origin.scheme(), "https");
  EXPECT_TRUE(origin.path().isEmpty() || origin.path() == "/");
}

// Accepted paths get the /client-portal prefix, and NUL and 0x01 are percent-encoded. A literal
// "%" is encoded too, so "/a%2F" becomes "%252F" instead of being decoded to a slash. Paths
// without a leading slash, empty paths, and paths with a query, a fragment, any "..", whitespace
// or non-ASCII bytes are refused.
TEST(PortalRequestTest, PathRules) {
  const QUrl origin("https://service.test");
  const struct {
    std::string path;
    bool accepted;
    std::string urlPath;  // when accepted
  } cases[] = {
      {"/servers", true, "/client-portal/servers"},
      {"/", true, "/client-portal/"},
      {"/devices/12/config/3", true, "/client-portal/devices/12/config/3"},
      {std::string("/a\0b", 4), true, "/client-portal/a%00b"},
      {"/a\x01z", true, "/client-portal/a%01z"},
      {"/a%2F", true, "/client-portal/a%252F"},
      {"servers", false, ""},
      {"", false, ""},
      {"/servers?x=1", false, ""},
      {"/servers#top", false, ""},
      {"/../admin", false, ""},
      {"/a..b", false, ""},
      {"/a b", false, ""},
      {"/a\tb", false, ""},
      {"/a\nb", false, ""},
      {"/a\x0b"
       "b",
       false, ""},
      {"/a\x0c"
       "b",
       false, ""},
      {"/a\rb", false, ""},
      {"/caf\xc3\xa9", false, ""},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      // The six-argument overload takes an explicit origin, while expectRefused uses the
      // five-argument form.
      const auto request =
          PortalRequest::make(origin, c.path, "GET", std::nullopt, std::nullopt, std::nullopt);
      EXPECT_EQ(request.url.scheme(), "https");
      EXPECT_EQ(request.url.host(), "service.test");
      EXPECT_EQ(request.url.path(QUrl::FullyEncoded).toStdString(), c.urlPath);
      EXPECT_FALSE(request.url.hasQuery());
      EXPECT_FALSE(request.url.hasFragment());
    } else {
      expectRefused(c.path, "GET", std::nullopt, std::nullopt);
    }
  }
}

TEST(PortalRequestTest, MethodRules) {
  // Method matching is exact and case-sensitive: "get", "Post" and "GET " with a trailing space
  // are all refused.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    EXPECT_EQ(PortalRequest::make("/x", method, std::nullopt, std::nullopt, std::nullopt).method,
              method);
  }
  for (const char* method : {"get", "Post", "PUT", "PATCH", "HEAD", "", "GET "}) {
    expectRefused("/x", method, std::nullopt, std::nullopt);
  }
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The order of pairs matters, so the builder must add headers in a fixed sequence.
bool sameHeaders(const std::vector<std::pair<std::string, Secret>>& actual,
                 const Headers& expected) {
  if (actual.size() != expected.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (actual[i].first != expected[i].first || !actual[i].second.equals(expected[i].second))
      return false;
  }
  return true;
}

// Identification headers always come first. A device id, bearer token and device key follow when
// they are available. Only the exact path "/auth/auto/resume" leaves out Authorization, and the
// same path with a trailing slash still includes it.
TEST(PortalRequestTest, HeadersPerCredentialKind) {
  const Headers identification = {
      {"Accept", "application/json"}, {"X-Client-App", "harbrix"}, {"X-Client-Platform", "macos"}};
  const std::string sessionID = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  const std::string bareID = "0e8a3c5d-1b2f-4a6e-9c7d-8f0a1b2c3d4e";
  const std::string key(40, 'k');
  auto with = [&](Headers extra) {
    Headers all = identification;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const struct {
    std::string path;
    std::optional<MacSession> session;
    std::optional<QUuid> device;
    Headers headers;
  } cases[] = {
      {"/servers", std::nullopt, std::nullopt, identification},
      {"/auth/auto/bootstrap", std::nullopt, bareDevice, with({{"X-Device-Id", bareID}})},
      {"/servers", session(), std::nullopt,
       with({{"X-Device-Id", sessionID},
             {"Authorization", "Bearer tok-123"},
             {"X-App-Device-Key", key}})},
      // The session's identifier wins over the argument.
      {"/servers", session(), bareDevice,
       with({{"X-Device-Id", sessionID},
             {"Authorization", "Bearer tok-123"},
             {"X-App-Device-Key", key}})},
      {"/auth/auto/resume", session(), std::nullopt,
       with({{"X-Device-Id", sessionID}, {"X-App-Device-Key", key}})},
      {"/auth/auto/resume/", session(), std::nullopt,
       with({{"X-Device-Id", sessionID},
             {"Authorization", "Bearer tok-123"},
             {"X-App-Device-Key", key}})},
  };
  for (const auto& c : cases) {
    const auto request = PortalRequest::make(c.path, "GET", c.session, c.device, std::nullopt);
    // The headers hold the bearer token and the device key: compared without printing.
    EXPECT_TRUE(sameHeaders(request.headers, c.headers)) << "headers differ for " << c.path;
    EXPECT_FALSE(request.body.has_value());
    // Requests without a body have no body value, and every request gets a 15-second timeout.
    EXPECT_EQ(request.timeout, std::chrono::seconds(15));
  }
}

// Accepted lengths go up to 128 characters for the device key and 8192 for the token. Empty
// values, spaces, control bytes and non-ASCII bytes are refused. Both paths are checked, so the
// token is still validated on the resume path even though no Authorization header is sent there.
TEST(PortalRequestTest, SessionCredentialChecks) {
  const struct {
    std::string token;
    std::string deviceKey;
    bool accepted;
  } cases[] = {
      {"tok", std::string(128, 'k'), true},
      {std::string(8192, 't'), "key", true},
      {"tok", std::string(129, 'k'), false},
      {"", "key", false},
      {"to k", "key", false},
      {"to\x01k", "key", false},
      {"tok\xc3\xa9", "key", false},
      {std::string(8193, 't'), "key", false},
      {"tok", "", false},
      {"tok", "k ey", false},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/servers", "/auth/auto/resume"}) {
      if (c.accepted) {
        EXPECT_NO_THROW(PortalRequest::make(path, "GET", session(c.token, c.deviceKey),
                                            std::nullopt, std::nullopt));
      } else {
        expectRefused(path, "GET", session(c.token, c.deviceKey), std::nullopt);
      }
    }
  }
}

TEST(PortalRequestTest, ValidHeader) {
  // Accepted values are 1 to 8192 characters. "!" and "~" are accepted, while a space, DEL, NUL
  // and UTF-8 bytes are refused.
  EXPECT_TRUE(PortalRequest::validHeader("!"));
  EXPECT_TRUE(PortalRequest::validHeader("~abc"));
  EXPECT_TRUE(PortalRequest::validHeader(std::string(8192, 'a')));
  EXPECT_FALSE(PortalRequest::validHeader(std::string(8193, 'a')));
  EXPECT_FALSE(PortalRequest::validHeader(""));
  EXPECT_FALSE(PortalRequest::validHeader(" "));
  EXPECT_FALSE(PortalRequest::validHeader("a\x7f"));
  EXPECT_FALSE(PortalRequest::validHeader(std::string("a\0b", 3)));
  EXPECT_FALSE(PortalRequest::validHeader("\xc3\xa9"));
}

// A body object whose compact serialisation is exactly `bytes` long.
nlohmann::json bodyOfSize(std::size_t bytes) {
  // The wrapper {"m":""} is 8 bytes, so bodyOfSize(65536) holds 65528 'x' characters. The bytes
  // argument must be at least 8.
  const std::size_t overhead = std::string(R"({"m":""})").size();
  return nlohmann::json{{"m", std::string(bytes - overhead, 'x')}};
}

// The 1,000,000-byte limit applies only to POST on "/support/send" and "/support/<id>/reply". GET,
// the look-alike "/supportx", and a trailing slash all fall back to 65536. Each limit is accepted
// exactly, and one byte more is refused.
TEST(PortalRequestTest, BodyLimitsPerPath) {
  const struct {
    std::string path;
    std::string method;
    std::size_t limit;
  } cases[] = {
      {"/auth/auto/name", "POST", 65536},     {"/support/send", "POST", 1000000},
      {"/support/17/reply", "POST", 1000000}, {"/support/17/reply", "GET", 65536},
      {"/supportx/17/reply", "POST", 65536},  {"/support/send/", "POST", 65536},
  };
  for (const auto& c : cases) {
    const auto request =
        PortalRequest::make(c.path, c.method, session(), std::nullopt, bodyOfSize(c.limit));
    ASSERT_TRUE(request.body.has_value());
    EXPECT_EQ(request.body->size(), c.limit);
    // Content-Type is set to application/json whenever a body is present.
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    expectRefused(c.path, c.method, session(), bodyOfSize(c.limit + 1));
  }
}

TEST(PortalRequestTest, BodySerialisation) {
  const auto empty =
      PortalRequest::make("/x", "POST", std::nullopt, std::nullopt, nlohmann::json::object());
  ASSERT_TRUE(empty.body.has_value());
  // An empty object serialises to "{}", and a body is still attached.
  EXPECT_EQ(empty.body->view(), "{}");
  EXPECT_EQ(empty.header("Content-Type"), "application/json");

  const nlohmann::json body = {
      {"message", "hi \"there\""}, {"server_id", 7}, {"image", {{"data_base64", "AAEC"}}}};
  const auto request = PortalRequest::make("/support/send", "POST", session(), std::nullopt, body);
  ASSERT_TRUE(request.body.has_value());
  EXPECT_EQ(nlohmann::json::parse(request.body->view()), body);
  // No newline and no ": " separator confirm compact output, while the parse round trip confirms
  // the content is unchanged.
  EXPECT_EQ(request.body->view().find('\n'), std::string::npos);
  EXPECT_EQ(request.body->view().find(": "), std::string::npos);
}

TEST(PortalRequestTest, RefusedBodies) {
  const double inf = std::numeric_limits<double>::infinity();
  // Only JSON objects are accepted. Arrays, scalars and null are refused, as are NaN or infinities
  // at any depth and binary values.
  const std::vector<nlohmann::json> bodies = {
      nlohmann::json::array(),
      nlohmann::json("text"),
      nlohmann::json(5),
      nlohmann::json(nullptr),
      nlohmann::json{{"n", std::nan("")}},
      nlohmann::json{{"n", inf}},
      nlohmann::json{{"nested", {{"deep", {-inf}}}}},
      nlohmann::json{{"bytes", nlohmann::json::binary({1, 2})}},
  };
  for (const auto& body : bodies) expectRefused("/x", "POST", std::nullopt, body);
}

TEST(PortalRequestTest, ATextThatIsNotUtf8IsTheSerialisersError) {
  const nlohmann::json body = {{"m", "\xff"}};
  // Invalid UTF-8 is not turned into invalidRequest: the serialiser's type_error reaches the
  // caller.
  EXPECT_THROW(PortalRequest::make("/x", "POST", std::nullopt, std::nullopt, body),
               nlohmann::json::type_error);
}

}  // namespace
}  // namespace harbrix
