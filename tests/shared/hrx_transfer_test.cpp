/*
 * Checks HRXTransfer, which carries rx and tx byte counts plus a session string. parseRuntime
 * reads the counts from key=value runtime text, one pair per line, and attaches the caller's
 * session. encodedText and encoded write JSON with members in the order rx, tx, session, and
 * decode reads such a reply back from text or bytes. Both paths share the same bounds: counts at
 * most 2^53 - 1 and sessions non-empty and at most 64 bytes. Runtime text may be at most 65536
 * bytes and a reply at most 256 bytes.
 */
#include "shared/hrx_transfer.h"

#include <gtest/gtest.h>

#include <string>

namespace harbrix {
namespace {

// A fixed session passed to every parseRuntime call; the parser must return it unchanged.
const std::string kSession = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

TEST(HRXTransferTest, RequestIsTheMessageName) {
  const auto& request = HRXTransfer::request();
  EXPECT_EQ(std::string(request.begin(), request.end()), "transfer-v1");
  // request() returns a reference to one shared byte sequence, so repeated calls give the same
  // address.
  EXPECT_EQ(&request, &HRXTransfer::request());
}

// One parseRuntime row: counts holds the expected rx and tx pair, or nullopt when parsing must
// fail.
struct RuntimeCase {
  const char* name;
  std::string text;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;
};

TEST(HRXTransferTest, ParseRuntime) {
  // A realistic block of other keys that the parser must pass over without failing.
  const std::string peer = "private_key=" + std::string(64, 'a') +
                           "\nlisten_port=51820\npublic_key=" + std::string(64, 'b') +
                           "\nendpoint=192.0.2.1:51820\nlast_handshake_time_sec=1700000000\nlast_"
                           "handshake_time_nsec=5\n";
  // Rules the rows pin down: lines split on \n only, so a trailing \r stays in the value and fails
  // it; a line with no = is skipped; keys match exactly and case-sensitively; values must be plain
  // digits, leading zeros allowed, up to 2^53 - 1; and rx_bytes and tx_bytes must each appear
  // exactly once, so a second rx_bytes rejects the text.
  const RuntimeCase cases[] = {
      {"full runtime text",
       peer + "rx_bytes=1234\ntx_bytes=5678\npersistent_keepalive_interval=25\nerrno=0\n\n",
       std::pair<std::uint64_t, std::uint64_t>{1234, 5678}},
      {"minimal", "tx_bytes=0\nrx_bytes=0", std::pair<std::uint64_t, std::uint64_t>{0, 0}},
      {"empty lines", "\n\nrx_bytes=1\n\n\ntx_bytes=2\n",
       std::pair<std::uint64_t, std::uint64_t>{1, 2}},
      {"2^53 - 1", "rx_bytes=9007199254740991\ntx_bytes=9007199254740991",
       std::pair<std::uint64_t, std::uint64_t>{9007199254740991, 9007199254740991}},
      {"leading zeros", "rx_bytes=0009\ntx_bytes=00",
       std::pair<std::uint64_t, std::uint64_t>{9, 0}},
      {"lines without = skipped", "garbage\nrx_bytes=1\ntx_bytes=2",
       std::pair<std::uint64_t, std::uint64_t>{1, 2}},
      {"key is case-sensitive", "RX_BYTES=5\nrx_bytes=1\ntx_bytes=2",
       std::pair<std::uint64_t, std::uint64_t>{1, 2}},
      {"2^53", "rx_bytes=9007199254740992\ntx_bytes=1", std::nullopt},
      {"beyond 64 bits", "rx_bytes=99999999999999999999999\ntx_bytes=1", std::nullopt},
      {"rx twice (two peers)", "rx_bytes=1\ntx_bytes=2\nrx_bytes=3", std::nullopt},
      {"no tx", peer + "rx_bytes=1\nerrno=0\n", std::nullopt},
      {"no rx", "tx_bytes=1", std::nullopt},
      {"empty text", "", std::nullopt},
      {"empty value", "rx_bytes=\ntx_bytes=1", std::nullopt},
      {"plus sign", "rx_bytes=+1\ntx_bytes=1", std::nullopt},
      {"minus sign", "rx_bytes=-1\ntx_bytes=1", std::nullopt},
      {"trailing blank", "rx_bytes=1 \ntx_bytes=1", std::nullopt},
      {"carriage return", "rx_bytes=1\r\ntx_bytes=1\r\n", std::nullopt},
      {"exponent", "rx_bytes=1e3\ntx_bytes=1", std::nullopt},
      {"second =", "rx_bytes=1=2\ntx_bytes=1", std::nullopt},
      {"blank before =", "rx_bytes =1\ntx_bytes=1",
       std::nullopt},  // key is not rx_bytes: rx missing
  };
  for (const auto& c : cases) {
    const auto result = HRXTransfer::parseRuntime(std::string_view(c.text), kSession);
    // ASSERT stops at the first row whose success differs, because the lines after it dereference
    // result and c.counts.
    ASSERT_EQ(result.has_value(), c.counts.has_value()) << c.name;
    if (result) {
      EXPECT_EQ(result->rx, c.counts->first) << c.name;
      EXPECT_EQ(result->tx, c.counts->second) << c.name;
      EXPECT_EQ(result->session, kSession) << c.name;
    }
  }
}

TEST(HRXTransferTest, ParseRuntimeLimits) {
  EXPECT_FALSE(HRXTransfer::parseRuntime(std::nullopt, kSession));
  const std::string counts = "rx_bytes=1\ntx_bytes=2\n";
  // Builds exactly 65536 bytes: the two count lines, filler, then a final newline. One more byte
  // must be refused, so the limit is inclusive and covers the whole text.
  std::string exact = counts + std::string(65536 - counts.size() - 1, 'x') + "\n";
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(HRXTransfer::parseRuntime(std::string_view(exact), kSession));
  exact.push_back('\n');
  EXPECT_FALSE(HRXTransfer::parseRuntime(std::string_view(exact), kSession));

  EXPECT_FALSE(HRXTransfer::parseRuntime(std::string_view(counts), ""));
  EXPECT_TRUE(HRXTransfer::parseRuntime(std::string_view(counts), std::string(64, 's')));
  EXPECT_FALSE(HRXTransfer::parseRuntime(std::string_view(counts), std::string(65, 's')));
  // 64 bytes in 32 characters is within the limit; 66 bytes in 33 is not.
  std::string wide;
  for (int i = 0; i < 32; ++i) wide += "\u00e9";
  EXPECT_TRUE(HRXTransfer::parseRuntime(std::string_view(counts), wide));
  EXPECT_FALSE(HRXTransfer::parseRuntime(std::string_view(counts), wide + "\u00e9"));
}

TEST(HRXTransferTest, EncodesMembersInOrder) {
  // The braces follow member order rx, tx, session; tx at 2^53 - 1 checks that the largest allowed
  // count survives encoding.
  const HRXTransfer t{1234, 9007199254740991, kSession};
  EXPECT_EQ(t.encodedText(),
            R"({"rx":1234,"tx":9007199254740991,"session":")" + kSession + R"("})");
  const auto bytes = t.encoded();
  // The byte encoding through decode and the nlohmann::json conversions must both round-trip to an
  // equal value, so all three paths agree on the format.
  EXPECT_EQ(HRXTransfer::decode(bytes), t);
  nlohmann::json j = t;
  EXPECT_EQ(j.get<HRXTransfer>(), t);
}

// Builds a reply in encoder order. session is passed already quoted so rows can put a non-string
// there, and extra is spliced in before the closing brace.
std::string reply(const std::string& rx, const std::string& tx, const std::string& session,
                  const std::string& extra = "") {
  return R"({"rx":)" + rx + R"(,"tx":)" + tx + R"(,"session":)" + session + extra + "}";
}

TEST(HRXTransferTest, Decode) {
  const std::string s = "\"" + kSession + "\"";
  // decode accepts members in any order, unknown extra members and surrounding whitespace. Each
  // count must be a JSON integer from 0 to 2^53 - 1 with no fraction or exponent, and session a
  // non-empty string of at most 64 bytes. Anything after the object, a non-object or invalid UTF-8
  // fails.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"plain", reply("1", "2", s), true},
      {"other order", R"({"session":"a","tx":2,"rx":1})", true},
      {"extra members", reply("1", "2", s, R"(,"x":[1,{"y":null}])"), true},
      {"2^53 - 1", reply("9007199254740991", "0", s), true},
      {"blanks", " {\n\"rx\" : 1 ,\"tx\":2, \"session\":\"a\"}\n", true},
      {"2^53", reply("9007199254740992", "0", s), false},
      {"tx 2^53", reply("0", "9007199254740992", s), false},
      {"2^64", reply("18446744073709551616", "0", s), false},
      {"negative", reply("-1", "0", s), false},
      {"fraction", reply("1.5", "0", s), false},
      {"exponent", reply("1e3", "0", s), false},
      {"string number", reply("\"1\"", "0", s), false},
      {"empty session", reply("1", "2", "\"\""), false},
      {"65-byte session", reply("1", "2", "\"" + std::string(65, 'a') + "\""), false},
      {"64-byte session", reply("1", "2", "\"" + std::string(64, 'a') + "\""), true},
      {"session not string", reply("1", "2", "7"), false},
      {"missing session", R"({"rx":1,"tx":2})", false},
      {"missing rx", R"({"tx":2,"session":"a"})", false},
      {"array", "[1,2,\"a\"]", false},
      {"not JSON", "rx=1", false},
      {"trailing garbage", reply("1", "2", s) + "x", false},
      {"empty", "", false},
      {"invalid UTF-8 in session", reply("1", "2", "\"\xff\""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HRXTransfer::decode(std::string_view(c.text)).has_value(), c.ok) << c.name;
  }
  // An absent byte buffer decodes to no value.
  EXPECT_FALSE(HRXTransfer::decode(std::optional<HRXTransfer::Bytes>{}));
}

TEST(HRXTransferTest, DecodeReplySizeLimit) {
  // Pads the fixed object with spaces before the closing brace to reach an exact total, so only
  // the size differs between the two inputs.
  auto sized = [](std::size_t total) {
    const std::string head = R"({"rx":1,"tx":2,"session":"a")";
    return head + std::string(total - head.size() - 1, ' ') + "}";
  };
  // 256 bytes is accepted and 257 refused, so the reply limit is inclusive.
  const std::string at = sized(256), over = sized(257);
  ASSERT_EQ(at.size(), 256u);
  EXPECT_TRUE(HRXTransfer::decode(HRXTransfer::Bytes(at.begin(), at.end())));
  EXPECT_FALSE(HRXTransfer::decode(HRXTransfer::Bytes(over.begin(), over.end())));
}

}  // namespace
}  // namespace harbrix
