/*
 * Checks MacSession, the stored sign-in state. established() turns a fresh AccountReply into a
 * session only when every bound holds. resumed() takes a new token and account details but keeps
 * the device credentials and the selected server. encode/decode and encodeText/decodeText
 * round-trip the stored JSON. Decoding checks only the shape and the device identifier's textual
 * form, never the bounds. Rejections raise PortalFailure::invalidResponse or DecodingError.
 * Credentials are compared with Secret::equals, so test output never shows them.
 */
#include "portal/mac_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "portal/portal_failure.h"
#include "shared/json_decoding.h"

namespace harbrix {
namespace {

// Sessions are compared with this rather than EXPECT_EQ, so that a failure names the
// differing field and never prints a credential.
testing::AssertionResult sameSession(const MacSession& actual, const MacSession& expected) {
  // Fast path: when the session's own equality agrees, no field-by-field report is built.
  if (actual == expected) return testing::AssertionSuccess();
  std::string fields;
  // Appends the name of each unequal field, comma separated. If token and user differ, the message
  // ends in "token, user".
  const auto differs = [&](bool equal, const char* name) {
    if (!equal) fields += std::string(fields.empty() ? "" : ", ") + name;
  };
  differs(actual.deviceID == expected.deviceID, "deviceID");
  // Secrets are compared with equals(). The report carries only the field's name, never its value.
  differs(actual.token.equals(expected.token), "token");
  differs(actual.deviceKey.equals(expected.deviceKey), "deviceKey");
  differs(actual.recoveryCode.equals(expected.recoveryCode), "recoveryCode");
  differs(actual.user == expected.user, "user");
  differs(actual.selectedServer == expected.selectedServer, "selectedServer");
  return testing::AssertionFailure() << "sessions differ in " << fields;
}

// Shared device identifier. Its lower-case text is used as input below, and encode() writes it in
// upper case.
const QUuid kDevice = QUuid::fromString(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));

// The defaults pass established(): account 42, a printable token, a 32-byte device key and a
// 24-byte recovery code, each at its lower bound. Passing nullopt leaves that credential out of
// the reply.
AccountReply reply(std::int64_t id = 42, std::string token = "token-1",
                   std::optional<std::string> deviceKey = std::string(32, 'k'),
                   std::optional<std::string> recoveryCode = std::string(24, 'r')) {
  // Wraps present text in a Secret and maps an absent value to an absent Secret.
  const auto secret = [](const std::optional<std::string>& text) -> std::optional<Secret> {
    if (!text) return std::nullopt;
    return Secret(*text);
  };
  return {.access_token = Secret(token),
          .user = {.id = id, .username = "user", .auto_public_name = std::nullopt},
          .device_key = secret(deviceKey),
          .recovery_code = secret(recoveryCode)};
}

// True only when call throws a PortalFailure equal to invalidResponse. A normal return gives
// false, and any other exception type escapes and fails the test.
bool rejectedAsInvalidResponse(const std::function<void()>& call) {
  try {
    call();
    return false;
  } catch (const PortalFailure& failure) {
    return failure == PortalFailure::invalidResponse();
  }
}

struct EstablishCase {
  const char* name;
  AccountReply reply;
  bool accepted;
};

TEST(MacSession, EstablishedChecksEveryBound) {
  // Cases sit on both sides of each bound. The account id must be at least 1. The token must be 1
  // to 8192 bytes of printable ASCII without spaces, so a tab, a control byte, DEL or a non-ASCII
  // byte is refused. The device key (32 to 128 bytes) and the recovery code (24 to 128 bytes) are
  // both required. "device key with a space" is 32 bytes long, and the non-ASCII recovery code is
  // 23 + 2 = 25 bytes, so those two are refused for a character, not for their length.
  const EstablishCase cases[] = {
      {"valid", reply(), true},
      {"account id 1", reply(1), true},
      {"account id 0", reply(0), false},
      {"negative account id", reply(-5), false},
      {"empty token", reply(42, ""), false},
      {"token with a space", reply(42, "to ken"), false},
      {"token with a tab", reply(42, "to\tken"), false},
      {"token with a control character", reply(42, "to\x01ken"), false},
      {"token with DEL", reply(42, "to\x7fken"), false},
      {"non-ASCII token", reply(42, "tok\xc3\xa9n"), false},
      {"token of 8192 bytes", reply(42, std::string(8192, 't')), true},
      {"token of 8193 bytes", reply(42, std::string(8193, 't')), false},
      {"token of every printable character", reply(42, "!~azAZ09\"'\\{}"), true},
      {"no device key", reply(42, "t", std::nullopt), false},
      {"device key of 31", reply(42, "t", std::string(31, 'k')), false},
      {"device key of 32", reply(42, "t", std::string(32, 'k')), true},
      {"device key of 128", reply(42, "t", std::string(128, 'k')), true},
      {"device key of 129", reply(42, "t", std::string(129, 'k')), false},
      {"device key with a space", reply(42, "t", std::string(31, 'k') + " "), false},
      {"no recovery code", reply(42, "t", std::string(32, 'k'), std::nullopt), false},
      {"recovery code of 23", reply(42, "t", std::string(32, 'k'), std::string(23, 'r')), false},
      {"recovery code of 24", reply(42, "t", std::string(32, 'k'), std::string(24, 'r')), true},
      {"recovery code of 128", reply(42, "t", std::string(32, 'k'), std::string(128, 'r')), true},
      {"recovery code of 129", reply(42, "t", std::string(32, 'k'), std::string(129, 'r')), false},
      {"recovery code with a non-ASCII character",
       reply(42, "t", std::string(32, 'k'), std::string(23, 'r') + "\xc3\xa9"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      // An accepted reply is copied field for field. The session takes the device given by the
      // caller, not one from the reply.
      const MacSession session = MacSession::established(c.reply, kDevice);
      EXPECT_EQ(session.deviceID, kDevice);
      EXPECT_TRUE(session.token.equals(c.reply.access_token));
      EXPECT_TRUE(session.deviceKey.equals(*c.reply.device_key));
      EXPECT_TRUE(session.recoveryCode.equals(*c.reply.recovery_code));
      EXPECT_EQ(session.user, c.reply.user);
      // A newly established session has no server chosen yet.
      EXPECT_EQ(session.selectedServer, std::nullopt);
    } else {
      EXPECT_TRUE(
          rejectedAsInvalidResponse([&] { (void)MacSession::established(c.reply, kDevice); }));
    }
  }
}

TEST(MacSession, ResumedTakesTheNewTokenAndAccountAndKeepsTheRest) {
  MacSession stored = MacSession::established(reply(), kDevice);
  // A selected server set before the resume must survive it.
  stored.selectedServer = 9;

  // Same account 42, but a different valid device key and recovery code, so the test can see that
  // resumed() drops them.
  AccountReply update = reply(42, "token-2", std::string(40, 'x'), std::string(30, 'y'));
  update.user.username = "renamed";
  update.user.auto_public_name = "public";
  const MacSession resumed = stored.resumed(update);

  // Expected result: the stored session with only the token and the user replaced.
  MacSession expected = stored.clone();
  expected.token = Secret("token-2");
  expected.user = update.user;
  EXPECT_TRUE(sameSession(resumed, expected))
      << "device key and recovery code of the reply are ignored";

  // A resume reply needs neither a device key nor a recovery code.
  EXPECT_TRUE(
      stored.resumed(reply(42, "token-3", std::nullopt, std::nullopt)).token.equals("token-3"));
}

TEST(MacSession, ResumedRejectsAnotherAccountOrABadToken) {
  const MacSession stored = MacSession::established(reply(), kDevice);
  // A clone is taken before the refused calls; comparing against it at the end shows a refused
  // resume leaves the stored session unchanged.
  const MacSession copy = stored.clone();
  std::vector<AccountReply> bad;
  // Account 43 differs from the stored 42, so even a valid token is refused: a resume never moves
  // a session to another account. The other entries break the account-id or token bounds that
  // established() also applies.
  bad.push_back(reply(43, "token-2"));
  bad.push_back(reply(0, "token-2"));
  bad.push_back(reply(42, ""));
  bad.push_back(reply(42, "a b"));
  bad.push_back(reply(42, std::string(8193, 't')));
  for (const AccountReply& refused : bad) {
    EXPECT_TRUE(rejectedAsInvalidResponse([&] { (void)stored.resumed(refused); }));
  }
  EXPECT_TRUE(sameSession(stored, copy));
}

TEST(MacSession, JsonUsesTheStorageKeysAndRoundTrips) {
  MacSession session = MacSession::established(reply(), kDevice);
  const nlohmann::json bare = session.encode();
  // The device identifier is written as upper-case hyphenated text, without braces.
  EXPECT_EQ(bare.at("deviceID"), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  // Absent optionals are left out of the JSON rather than written as null, for the session and for
  // the nested user alike.
  EXPECT_FALSE(bare.contains("selectedServer"));
  EXPECT_FALSE(bare.at("user").contains("auto_public_name"));
  EXPECT_EQ(bare.at("user").at("id"), 42);
  EXPECT_EQ(bare.at("user").at("username"), "user");
  for (const char* key : {"token", "deviceKey", "recoveryCode"}) EXPECT_TRUE(bare.contains(key));
  // Decoding the encoded text gives back an equal session.
  EXPECT_TRUE(sameSession(decoding::decode<MacSession>(bare.dump()), session));

  session.selectedServer = 17;
  session.user.auto_public_name = "name";
  const nlohmann::json full = session.encode();
  EXPECT_EQ(full.at("selectedServer"), 17);
  EXPECT_EQ(full.at("user").at("auto_public_name"), "name");
  EXPECT_TRUE(sameSession(decoding::decode<MacSession>(full.dump()), session));

  // The keychain's text is the same JSON.
  const Secret text = session.encodeText();
  // encodeText is the dump of the same JSON, held as a Secret because it contains the credentials.
  EXPECT_TRUE(text.equals(full.dump()));
  EXPECT_TRUE(sameSession(MacSession::decodeText(text), session));
  // Text that is not JSON surfaces nlohmann's parse_error from decodeText, not DecodingError.
  EXPECT_THROW((void)MacSession::decodeText(Secret("not JSON")), nlohmann::json::parse_error);
}

TEST(MacSession, ReadsTheDeviceIdentifierInEitherCaseOnlyInItsTextualForm) {
  const auto withDevice = [](const std::string& device) {
    // Builds otherwise-valid stored JSON around a given deviceID text. A null selectedServer must
    // decode as absent.
    return nlohmann::json{{"deviceID", device},
                          {"token", "t"},
                          {"deviceKey", "k"},
                          {"recoveryCode", "r"},
                          {"user", {{"id", 1}, {"username", "u"}}},
                          {"selectedServer", nullptr}}
        .dump();
  };
  // Lower, upper and mixed case all decode to the same identifier.
  for (const char* text :
       {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
        "E621e1f8-C36c-495A-93fc-0C247A3E6E5F"}) {
    SCOPED_TRACE(text);
    const MacSession session = decoding::decode<MacSession>(withDevice(text));
    EXPECT_EQ(session.deviceID, kDevice);
    EXPECT_EQ(session.selectedServer, std::nullopt);
  }
  // Refused forms: braces, no hyphens, one digit short, a non-hex digit, a moved hyphen, a leading
  // space and empty text. Each raises DecodingError instead of producing some identifier.
  for (const char* text :
       {"{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}", "e621e1f8c36c495a93fc0c247a3e6e5f",
        "e621e1f8-c36c-495a-93fc-0c247a3e6e5", "e621e1f8-c36c-495a-93fc-0c247a3e6e5g",
        "e621e1f8-c36c-495a-93fc0-c247a3e6e5f", " e621e1f8-c36c-495a-93fc-0c247a3e6e5f", ""}) {
    SCOPED_TRACE(text);
    EXPECT_THROW((void)decoding::decode<MacSession>(withDevice(text)), DecodingError);
  }
}

TEST(MacSession, ReadsAStoredSessionWithoutValidatingIt) {
  // The keychain's copy is used as stored: limits apply only when a session is built
  // from a reply.
  const MacSession session = decoding::decode<MacSession>(
      R"({"deviceID": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "token": "",
          "deviceKey": "short", "recoveryCode": "x", "user": {"id": -1, "username": ""}})");
  EXPECT_EQ(session.user.id, -1);
  // A missing required key is still refused, so the shape is checked even though the bounds are
  // not.
  EXPECT_THROW((void)decoding::decode<MacSession>(
                   R"({"deviceID": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "token": "t",
                       "deviceKey": "k", "user": {"id": 1, "username": "u"}})"),
               DecodingError)
      << "without recoveryCode";
}

TEST(MacSession, EqualityComparesEveryField) {
  const MacSession base = MacSession::established(reply(), kDevice);
  std::vector<MacSession> changed;
  // Seven clones each change one field. An empty public name counts as a change from an absent
  // one, and selected server 0 counts as a change from none.
  for (int i = 0; i < 7; ++i) changed.push_back(base.clone());
  changed[0].deviceID = QUuid::createUuid();
  changed[1].token = Secret("other");
  changed[2].deviceKey = Secret(std::string(33, 'k'));
  changed[3].recoveryCode = Secret(std::string(25, 'r'));
  changed[4].user.username = "other";
  changed[5].user.auto_public_name = "";
  changed[6].selectedServer = 0;
  // EXPECT_TRUE is used rather than EXPECT_EQ, so that a failure never prints session values,
  // which hold credentials.
  EXPECT_TRUE(base == base.clone());
  for (const auto& other : changed) EXPECT_FALSE(base == other);
}

}  // namespace
}  // namespace harbrix
