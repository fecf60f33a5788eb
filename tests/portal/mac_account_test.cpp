/*
 * Checks how MacAccount and AccountReply map to and from JSON. An absent public name is left out
 * when encoding, and a JSON null decodes as absent, so absent and empty stay distinct values. The
 * reply decoder accepts any well-shaped reply, including unknown keys, and leaves judging its
 * values to the code that uses it.
 */
#include "portal/mac_account.h"

#include <gtest/gtest.h>

#include "portal/account_reply.h"
#include "shared/json_decoding.h"

namespace harbrix {
namespace {

TEST(MacAccount, LeavesOutAnAbsentPublicNameAndRoundTrips) {
  const MacAccount plain{.id = 5, .username = "u", .auto_public_name = std::nullopt};
  EXPECT_EQ(plain.encode(), nlohmann::json::parse(R"({"id": 5, "username": "u"})"));
  // Round trip: encode, dump to text and decode again must give back an equal account, so no field
  // is lost in either direction.
  EXPECT_EQ(decoding::decode<MacAccount>(plain.encode().dump()), plain);

  const MacAccount named{.id = 5, .username = "u", .auto_public_name = "name"};
  EXPECT_EQ(named.encode(),
            nlohmann::json::parse(R"({"id": 5, "username": "u", "auto_public_name": "name"})"));
  EXPECT_EQ(decoding::decode<MacAccount>(named.encode().dump()), named);
}

TEST(MacAccount, AbsentAndEmptyPublicNamesDiffer) {
  const MacAccount absent{.id = 1, .username = "u", .auto_public_name = std::nullopt};
  MacAccount empty = absent;
  empty.auto_public_name = "";
  EXPECT_NE(absent, empty);
  // An explicit null decodes to nullopt, so it equals the absent account and not the one with an
  // empty name.
  EXPECT_EQ(absent, decoding::decode<MacAccount>(R"({"id": 1, "username": "u",
                                                     "auto_public_name": null})"));
}

TEST(AccountReply, ReadsTheServiceKeysWithoutJudgingThem) {
  // An empty token, account id 0 and an unknown nested key all decode here; the bounds are
  // enforced later, when MacSession::established builds a session from the reply.
  const auto reply = decoding::decode<AccountReply>(
      R"({"access_token": "", "user": {"id": 0, "username": "u"}, "device_key": null,
          "extra": {"nested": [1, 2]}})");
  EXPECT_TRUE(reply.access_token.empty());
  EXPECT_EQ(reply.user.id, 0);
  EXPECT_FALSE(reply.device_key.has_value());
  EXPECT_FALSE(reply.recovery_code.has_value());
}

}  // namespace
}  // namespace harbrix
