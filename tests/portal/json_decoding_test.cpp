/*
 * Tests the decoding helpers parse, required, optional, value and decode, and the record types
 * built on them. A table of JSON literals is decoded as each integer width, bool and string.
 * Numbers become integers only when whole and in range, strings, bools and numbers never stand in
 * for one another, and null, arrays and objects are no scalar. Further tests cover optional keys,
 * arrays, malformed text and error messages that name the key path but never the value. A record
 * table then tries each declared key missing, null and of a wrong type, and checks that undeclared
 * keys are ignored.
 */
#include "shared/json_decoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "portal/account_reply.h"
#include "portal/mac_account.h"
#include "portal/mac_device.h"
#include "portal/mac_region.h"
#include "portal/mac_session.h"
#include "portal/mac_support_image.h"
#include "portal/mac_ticket.h"

namespace harbrix {
namespace {

using nlohmann::json;

// Whether `text`, read as the key "v" of an object, decodes as T.
template <typename T>
bool decodes(const std::string& text) {
  // Wrapping the literal as the value of key v lets one helper test every literal through
  // required, which refuses null as well as a mismatched type.
  const json object = decoding::parse("{\"v\": " + text + "}");
  try {
    (void)decoding::required<T>(object, "v");
    return true;
  } catch (const DecodingError&) {
    return false;
  }
}

struct ScalarCase {
  const char* text;
  // 9223372036854775807 and -9223372036854775808 fit, and one step beyond either does not.
  bool asInt64;
  // 2147483647 and -2147483648 are the accepted edges; 2147483648 and -2147483649 are refused.
  bool asInt32;
  // Any negative integer, even -1, is refused, and 18446744073709551615 is the largest value
  // accepted.
  bool asUInt64;
  // 255 fits and 256 does not.
  bool asUInt8;
  // Only true and false decode as bool; the numbers 0 and 1 do not.
  bool asBool;
  // Any JSON string decodes, even "5" or an empty one, but a number never becomes a string.
  bool asString;
};

// The JSON number kinds (integer, unsigned, float) and the other types against every
// field width: a fraction is never an integer, a negative never an unsigned, an integer
// must fit before it is narrowed, and a literal that only rounds onto an integer (past
// 2^53) is none.
const ScalarCase kScalars[] = {
    // text                        i64    i32    u64    u8     bool   string
    {"0", true, true, true, true, false, false},
    {"-1", true, true, false, false, false, false},
    {"255", true, true, true, true, false, false},
    {"256", true, true, true, false, false, false},
    {"2147483647", true, true, true, false, false, false},
    {"2147483648", true, false, true, false, false, false},
    {"-2147483648", true, true, false, false, false, false},
    {"-2147483649", true, false, false, false, false, false},
    {"9223372036854775807", true, false, true, false, false, false},
    {"9223372036854775808", false, false, true, false, false, false},
    {"-9223372036854775808", true, false, false, false, false, false},
    {"-9223372036854775809", false, false, false, false, false, false},
    {"18446744073709551615", false, false, true, false, false, false},
    {"18446744073709551616", false, false, false, false, false, false},
    {"5.0", true, true, true, true, false, false},
    {"5.5", false, false, false, false, false, false},
    {"-0.5", false, false, false, false, false, false},
    {"1e2", true, true, true, true, false, false},
    {"1e300", false, false, false, false, false, false},
    {"9223372036854775808.0", false, false, false, false, false, false},
    {"9007199254740991.0", true, false, true, false, false, false},
    {"-9007199254740991.0", true, false, false, false, false, false},
    {"9007199254740992.0", false, false, false, false, false, false},
    {"-0.0", true, true, true, true, false, false},
    {"\"5\"", false, false, false, false, false, true},
    {"\"\"", false, false, false, false, false, true},
    {"true", false, false, false, false, true, false},
    {"false", false, false, false, false, true, false},
    {"[]", false, false, false, false, false, false},
    {"{}", false, false, false, false, false, false},
    {"null", false, false, false, false, false, false},
};

TEST(JsonDecoding, ScalarsKeepTheirJsonTypeAndFitTheFieldWidth) {
  for (const auto& c : kScalars) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodes<std::int64_t>(c.text), c.asInt64);
    EXPECT_EQ(decodes<std::int32_t>(c.text), c.asInt32);
    EXPECT_EQ(decodes<std::uint64_t>(c.text), c.asUInt64);
    EXPECT_EQ(decodes<std::uint8_t>(c.text), c.asUInt8);
    EXPECT_EQ(decodes<bool>(c.text), c.asBool);
    EXPECT_EQ(decodes<std::string>(c.text), c.asString);
  }
}

// Edge values come back exactly, and the float literal 4e3 becomes the int32 value 4000 because it
// is whole.
TEST(JsonDecoding, IntegersKeepTheirValueAtTheEdges) {
  const json object = decoding::parse(
      R"({"min": -9223372036854775808, "max": 18446744073709551615, "float": 4e3})");
  EXPECT_EQ(decoding::required<std::int64_t>(object, "min"), INT64_MIN);
  EXPECT_EQ(decoding::required<std::uint64_t>(object, "max"), UINT64_MAX);
  EXPECT_EQ(decoding::required<std::int32_t>(object, "float"), 4000);
}

// optional gives none for a missing or null key but still throws for a value of another type;
// required throws for both missing and null.
TEST(JsonDecoding, OptionalKeysAreAbsentOrNullOrOfTheirType) {
  const json object = decoding::parse(R"({"null": null, "text": "x", "number": 1})");
  EXPECT_EQ(decoding::optional<std::string>(object, "missing"), std::nullopt);
  EXPECT_EQ(decoding::optional<std::string>(object, "null"), std::nullopt);
  EXPECT_EQ(decoding::optional<std::string>(object, "text"), "x");
  EXPECT_THROW((void)decoding::optional<std::string>(object, "number"), DecodingError);
  EXPECT_THROW((void)decoding::required<std::string>(object, "null"), DecodingError);
  EXPECT_THROW((void)decoding::required<std::string>(object, "missing"), DecodingError);
}

// One element of the wrong type, or one null, fails the whole array, and an object is not an
// array; an empty array gives an empty vector.
TEST(JsonDecoding, ArraysDecodeEveryElement) {
  EXPECT_EQ(decoding::decode<std::vector<std::int64_t>>("[1, 2, 3]"),
            (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(decoding::decode<std::vector<std::string>>("[]").empty());
  EXPECT_THROW((void)decoding::decode<std::vector<std::int64_t>>("[1, \"2\"]"), DecodingError);
  EXPECT_THROW((void)decoding::decode<std::vector<std::int64_t>>("[1, null]"), DecodingError);
  EXPECT_THROW((void)decoding::decode<std::vector<std::int64_t>>("{}"), DecodingError);
}

TEST(JsonDecoding, InvalidTextIsADecodingErrorThatDoesNotQuoteIt) {
  // The texts are empty, unterminated, followed by extra data, single-quoted, with a trailing
  // comma, with a byte that is not UTF-8, a cut-off literal and a key without a value; the last
  // one's key must not appear in the message.
  for (const char* text : {"", "{", "{\"a\": 1} x", "{'a': 1}", "[1,]", "\"\xff\"", "nul",
                           "{\"secret-token-value\": }"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    try {
      (void)decoding::parse(text);
      ADD_FAILURE() << "parsed";
    } catch (const DecodingError& error) {
      EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
    }
  }
}

// The nested attachment's bytes field holds a string where a number is required, so decoding
// fails. The message must give the full path, with quoted keys and bracketed indices joined by
// dots, and must leave out the value.
TEST(JsonDecoding, ErrorsNameThePathButNeverTheValue) {
  try {
    (void)decoding::decode<MacTicket>(R"({"id": 1, "subject": "s", "message": "m",
        "status": "open", "direction": "in", "replies": [
          {"id": 2, "message": "m", "direction": "out",
           "attachments": [{"id": "a", "media_type": "image/jpeg", "bytes": "secret-value",
                            "width": 1, "height": 1}]}]})");
    FAIL() << "decoded";
  } catch (const DecodingError& error) {
    const std::string what = error.what();
    EXPECT_NE(what.find("\"replies\".[0].\"attachments\".[0].\"bytes\""), std::string::npos)
        << what;
    EXPECT_EQ(what.find("secret-value"), std::string::npos);
  }
}

// Every record against the same rules: for each declared key, what happens when it is
// missing, null, of another JSON type, and that undeclared keys are ignored.
struct Field {
  const char* key;
  bool required;
  json wrongType;
};

struct RecordCase {
  const char* name;
  json valid;
  std::vector<Field> fields;
  std::function<void(const json&)> decode;
};

// Wraps decoding::value<T> so records of different types fit in one table; the result is dropped
// because only acceptance is tested.
template <typename T>
std::function<void(const json&)> decoder() {
  return [](const json& value) { (void)decoding::value<T>(value); };
}

// account, image and reply are nested into the other records, so those cases also decode nested
// records. Wrong types include near misses such as 1.5 for an integer id, "7" for a number, an
// object for an array and an array of numbers for the attachments.
std::vector<RecordCase> recordCases() {
  const json account = {{"id", 7}, {"username", "u"}, {"auto_public_name", "p"}};
  const json image = {{"id", "0123456789abcdef0123456789abcdef"},
                      {"media_type", "image/jpeg"},
                      {"bytes", 10},
                      {"width", 2},
                      {"height", 3}};
  const json reply = {{"id", 2},
                      {"message", "m"},
                      {"direction", "out"},
                      {"created_at", "t"},
                      {"attachments", json::array({image})}};
  return {
      {"MacAccount",
       account,
       {{"id", true, "7"}, {"username", true, 1}, {"auto_public_name", false, false}},
       decoder<MacAccount>()},
      {"AccountReply",
       {{"access_token", "t"}, {"user", account}, {"device_key", "k"}, {"recovery_code", "r"}},
       {{"access_token", true, 1},
        {"user", true, "u"},
        {"device_key", false, 1},
        {"recovery_code", false, json::array()}},
       decoder<AccountReply>()},
      {"MacSession",
       {{"deviceID", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
        {"token", "t"},
        {"deviceKey", "k"},
        {"recoveryCode", "r"},
        {"user", account},
        {"selectedServer", 4}},
       {{"deviceID", true, 1},
        {"token", true, 1},
        {"deviceKey", true, 1},
        {"recoveryCode", true, 1},
        {"user", true, json::array()},
        {"selectedServer", false, "4"}},
       decoder<MacSession>()},
      {"MacRegion",
       {{"id", 1},
        {"name", "n"},
        {"display_name", "d"},
        {"location", "l"},
        {"country_code", "DE"},
        {"server_type", "wireguard"},
        {"server_category", "vpn"},
        {"slot_eligible", true},
        {"status", "ok"}},
       {{"id", true, 1.5},
        {"name", true, 1},
        {"display_name", false, 1},
        {"location", false, 1},
        {"country_code", false, 1},
        {"server_type", false, 1},
        {"server_category", false, 1},
        {"slot_eligible", false, 1},
        {"status", false, 1}},
       decoder<MacRegion>()},
      {"MacDevice",
       {{"id", 3}, {"label", "Mac"}, {"active_server_id", 4}},
       {{"id", true, "3"}, {"label", true, 1}, {"active_server_id", false, 4.5}},
       decoder<MacDevice>()},
      {"MacSupportImage",
       image,
       {{"id", true, 1},
        {"media_type", true, 1},
        {"bytes", true, "10"},
        {"width", true, 2.5},
        {"height", true, true}},
       decoder<MacSupportImage>()},
      {"MacTicket.Reply",
       reply,
       {{"id", true, "2"},
        {"message", true, 1},
        {"direction", true, 1},
        {"created_at", false, 1},
        {"attachments", false, json::object()}},
       decoder<MacTicket::Reply>()},
      {"MacTicket",
       {{"id", 1},
        {"subject", "s"},
        {"message", "m"},
        {"status", "open"},
        {"direction", "in"},
        {"created_at", "t"},
        {"replies", json::array({reply})},
        {"attachments", json::array({image})}},
       {{"id", true, -1.5},
        {"subject", true, 1},
        {"message", true, 1},
        {"status", true, 1},
        {"direction", true, 1},
        {"created_at", false, 1},
        {"replies", true, reply},
        {"attachments", false, json::array({1})}},
       decoder<MacTicket>()},
  };
}

// Returns false only for DecodingError; any other exception escapes and fails the test.
bool accepted(const RecordCase& record, const json& value) {
  try {
    record.decode(value);
    return true;
  } catch (const DecodingError&) {
    return false;
  }
}

// Each record must accept its valid object and a copy with undeclared keys, and refuse that object
// wrapped in an array as well as null. Each field is then tried missing, null and of its wrong
// type; the first two must be accepted exactly when the key is optional, and the third never.
TEST(JsonDecoding, RecordsRequireTheirKeysAndIgnoreOthers) {
  for (const auto& record : recordCases()) {
    SCOPED_TRACE(record.name);
    EXPECT_TRUE(accepted(record, record.valid));
    json extra = record.valid;
    extra["unknown_key"] = json::array({1, "x"});
    // Id differs from a declared key only in case, so accepting it shows it is treated as an
    // undeclared key.
    extra["Id"] = "case matters";
    EXPECT_TRUE(accepted(record, extra)) << "undeclared keys";
    EXPECT_FALSE(accepted(record, json::array({record.valid}))) << "not an object";
    EXPECT_FALSE(accepted(record, nullptr)) << "null";
    for (const auto& field : record.fields) {
      SCOPED_TRACE(field.key);
      json missing = record.valid;
      missing.erase(field.key);
      EXPECT_EQ(accepted(record, missing), !field.required) << "missing";
      json null = record.valid;
      null[field.key] = nullptr;
      EXPECT_EQ(accepted(record, null), !field.required) << "null";
      json wrong = record.valid;
      wrong[field.key] = field.wrongType;
      EXPECT_FALSE(accepted(record, wrong)) << "wrong type";
    }
  }
}

// An explicit null and an absent key both give none for optional fields, as created_at and the
// reply's attachments show.
TEST(JsonDecoding, RecordsKeepTheValuesTheyRead) {
  const auto ticket = decoding::decode<MacTicket>(R"({"id": 9, "subject": "s", "message": "m",
      "status": "open", "direction": "in", "created_at": null, "replies": [
        {"id": 10, "message": "r", "direction": "out", "created_at": "2024-01-01"}],
      "attachments": [{"id": "x", "media_type": "image/png", "bytes": 5, "width": 6,
                       "height": 7}]})");
  EXPECT_EQ(ticket.id, 9);
  EXPECT_EQ(ticket.created_at, std::nullopt);
  ASSERT_EQ(ticket.replies.size(), 1u);
  EXPECT_EQ(ticket.replies[0].id, 10);
  EXPECT_EQ(ticket.replies[0].created_at, "2024-01-01");
  EXPECT_EQ(ticket.replies[0].attachments, std::nullopt);
  ASSERT_TRUE(ticket.attachments.has_value());
  ASSERT_EQ(ticket.attachments->size(), 1u);
  EXPECT_EQ((*ticket.attachments)[0].media_type, "image/png");
  EXPECT_EQ((*ticket.attachments)[0].height, 7);

  const auto device = decoding::decode<MacDevice>(R"({"id": 3, "label": "Mac"})");
  EXPECT_EQ(device.id, 3);
  EXPECT_EQ(device.label, "Mac");
  EXPECT_EQ(device.active_server_id, std::nullopt);

  const auto regions = decoding::decode<std::vector<MacRegion>>(
      R"([{"id": 1, "name": "a"}, {"id": 2, "name": "b", "slot_eligible": false}])");
  ASSERT_EQ(regions.size(), 2u);
  // An absent optional bool gives none while an explicit false is kept, so the two stay distinct.
  EXPECT_EQ(regions[0].slot_eligible, std::nullopt);
  EXPECT_EQ(regions[1].slot_eligible, false);
  // A list is decoded all or nothing: the second entry lacks its required name, so the whole
  // decode throws.
  EXPECT_THROW(
      (void)decoding::decode<std::vector<MacRegion>>(R"([{"id": 1, "name": "a"}, {"id": 2}])"),
      DecodingError)
      << "one entry without a name spoils the list";
}

}  // namespace
}  // namespace harbrix
