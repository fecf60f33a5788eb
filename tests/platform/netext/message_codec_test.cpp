// The framed JSON codec and the wire records' checks.

#include "platform/netext/message_codec.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/netext/tunnel_options.h"
#include "platform/netext/wire_protocol.h"

namespace harbrix::platform {
namespace {

using nlohmann::json;

// Encodes through the real encoder; an empty string stands for a refused message.
std::string encoded(const json& message, RawMember raw = {}) {
  auto frame = encodeFrame(message, raw);
  return frame ? std::string(frame->view()) : std::string();
}

// Builds a frame by hand: a four-byte big-endian length, then the body. For a two-byte body "ab"
// that gives bytes 0,0,0,2 followed by "ab", so malformed bodies can be framed without going
// through the encoder.
std::string frameOf(const std::string& body) {
  std::string f;
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((n >> shift) & 0xff));
  return f + body;
}

TEST(FrameDecoder, DecodesFramesSplitAnywhereAndBackToBack) {
  const json first = {
      {"type", "start"}, {"id", 1}, {"options", {{"configuration-v1", "text\nwith \"quotes\""}}}};
  const json second = {{"reply", 1}, {"data", nullptr}};
  const std::string stream = encoded(first) + encoded(second);
  // Every cut point from 0 to the full length is tried, including the two where one part is empty,
  // so a cut inside the header, inside a body and between frames are all covered.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    FrameDecoder decoder;
    std::vector<json> got;
    for (const std::string& part : {stream.substr(0, split), stream.substr(split)}) {
      decoder.feed(part.data(), part.size());
      // Drains every complete message after each feed, since one feed may finish zero, one or two
      // frames.
      for (auto r = decoder.next(); r.status == FrameDecoder::Status::message; r = decoder.next()) {
        got.push_back(r.message);
      }
    }
    ASSERT_EQ(got.size(), 2u) << "split at " << split;
    EXPECT_EQ(got[0], first);
    EXPECT_EQ(got[1], second);
    // Nothing may be left buffered once both frames have been read.
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

TEST(FrameDecoder, BadFramesAreStickyErrors) {
  const std::pair<const char*, std::string> cases[] = {
      {"length above the limit", std::string("\x00\x08\x00\x01", 4)},
      {"length of all ones", std::string("\xff\xff\xff\xff", 4)},
      {"not JSON", frameOf("{\"a\":")},
      {"invalid UTF-8", frameOf("{\"a\":\"\xc3\x28\"}")},
      {"array", frameOf("[1,2]")},
      {"number", frameOf("5")},
      {"empty body", frameOf("")},
      {"nested too deeply", frameOf(std::string(40, '[') + std::string(40, ']'))},
      {"objects nested too deeply",
       frameOf("{\"a\":" + std::string(20, '[') + std::string(20, ']') + "}")},
  };
  // Each bad frame must put the decoder into error, and the error must persist.
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    FrameDecoder decoder;
    decoder.feed(bytes.data(), bytes.size());
    EXPECT_EQ(decoder.next().status, FrameDecoder::Status::error);
    const std::string good = encoded({{"a", 1}});
    decoder.feed(good.data(), good.size());
    // A well-formed frame fed after the bad one is still refused, so the decoder never
    // resynchronises on the same stream.
    EXPECT_EQ(decoder.next().status, FrameDecoder::Status::error);
  }
  // Brackets inside strings do not count as nesting.
  FrameDecoder decoder;
  // The hundred brackets are inside a JSON string, so they add no depth.
  const std::string deepText = frameOf(json{{"a", std::string(100, '[')}}.dump());
  decoder.feed(deepText.data(), deepText.size());
  EXPECT_EQ(decoder.next().status, FrameDecoder::Status::message);
}

TEST(FrameDecoder, LoweredLimitsRefuseBeforeParsingAndCountValuesOutsideTexts) {
  // {"a":[1,2,3]} holds five values: the object, its array and three numbers.
  const std::string five = frameOf(R"({"a":[1,2,3]})");
  // Commas and brackets inside a text are no values.
  const std::string textual = frameOf(R"({"a":"[,{,[,{,"})");
  struct Case {
    std::size_t maxBytes, maxValues;
    std::string frame;
    bool decoded;
  };
  // The body here is 13 bytes, so a byte limit of 13 still decodes, while a limit of 12 is refused
  // as soon as the header is read.
  const Case cases[] = {
      {64, 5, five, true},
      {64, 4, five, false},
      {five.size() - 4, 5, five, true},
      {five.size() - 5, 5, five, false},
      {64, 2, textual, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.substr(4) + " within " + std::to_string(c.maxBytes) + " bytes, " +
                 std::to_string(c.maxValues) + " values");
    FrameDecoder decoder;
    decoder.limit(c.maxBytes, c.maxValues);
    // Only the header: a frame above the byte limit is refused before its body.
    decoder.feed(c.frame.data(), 4);
    // When the header alone shows the body is too long, the error must come before any body bytes
    // arrive.
    if (c.frame.size() - 4 > c.maxBytes) {
      EXPECT_EQ(decoder.next().status, FrameDecoder::Status::error);
      continue;
    }
    decoder.feed(c.frame.data() + 4, c.frame.size() - 4);
    EXPECT_EQ(decoder.next().status,
              c.decoded ? FrameDecoder::Status::message : FrameDecoder::Status::error);
  }
}

TEST(FrameEncoder, RefusesMessagesAboveTheLimit) {
  // The limit applies to the whole encoded body, so a value of exactly kMaxFrameBytes plus its key
  // and braces is over it, while 100 bytes less fits.
  EXPECT_FALSE(encodeFrame({{"data", std::string(kMaxFrameBytes, 'x')}}));
  EXPECT_TRUE(encodeFrame({{"data", std::string(kMaxFrameBytes - 100, 'x')}}));
}

// Start options travel as JSON text spliced into the frame; the receiver
// reads one ordinary message.
TEST(FrameEncoder, SplicesARawMemberAsTheLastOne) {
  // The options text includes an escaped newline and a number, so the splice must keep the text as
  // valid JSON.
  const Secret options(R"({"configuration-v1":"[Interface]\nPrivateKey = x","n":5})");
  const std::pair<json, json> cases[] = {
      {json{{"type", "startTunnel"}, {"id", 3}}, json{{"type", "startTunnel"}, {"id", 3}}},
      {json::object(), json::object()},
  };
  for (const auto& [fields, expected] : cases) {
    // The empty-object case checks that the splice works with no member before it as well as after
    // other members.
    const std::string frame = encoded(fields, RawMember{"options", &options});
    FrameDecoder decoder;
    decoder.feed(frame.data(), frame.size());
    auto r = decoder.next();
    ASSERT_EQ(r.status, FrameDecoder::Status::message) << fields.dump();
    json want = expected;
    // The receiver sees the spliced text as an ordinary nested object.
    want["options"] = json::parse(options.view());
    EXPECT_EQ(r.message, want);
  }
  // The raw member counts towards the limit.
  const Secret large(std::string(kMaxFrameBytes, 'x'));
  // The size check covers the raw text too, not only the fields encoded from JSON.
  EXPECT_FALSE(encodeFrame({{"id", 1}}, RawMember{"options", &large}));
}

TEST(WireSettings, RoundTripAndChecks) {
  TunnelNetworkSettings s;
  s.ipv4Addresses = {{"10.0.0.2", 32}};
  s.ipv6Addresses = {{"fd00::2", 128}};
  s.includedRoutes = {{"0.0.0.0", 0}, {"::", 0}};
  s.dnsServers = {"1.1.1.1", "2606:4700:4700::1111"};
  s.dnsSearchDomains = {"example.com"};
  s.mtu = 1420;
  // Encoding and decoding must return equal settings, both IPv4 and IPv6 included.
  EXPECT_EQ(wire::decodeSettings(wire::encodeSettings(s)), s);

  // Makes a valid encoded copy with one key replaced, so each bad case differs from good input in
  // that key alone.
  auto with = [&](const char* key, json value) {
    json j = wire::encodeSettings(s);
    j[key] = std::move(value);
    return j;
  };
  const std::pair<const char*, json> bad[] = {
      {"IPv6 among IPv4",
       with("ipv4Addresses", json::array({{{"address", "fd00::1"}, {"prefixLength", 32}}}))},
      {"prefix 33",
       with("ipv4Addresses", json::array({{{"address", "10.0.0.1"}, {"prefixLength", 33}}}))},
      {"negative prefix",
       with("includedRoutes", json::array({{{"address", "::"}, {"prefixLength", -1}}}))},
      {"prefix as text",
       with("includedRoutes", json::array({{{"address", "::"}, {"prefixLength", "0"}}}))},
      {"host name as address",
       with("ipv4Addresses", json::array({{{"address", "vpn.example"}, {"prefixLength", 32}}}))},
      {"MTU too small", with("mtu", 100)},
      {"MTU too large", with("mtu", 70000)},
      {"DNS server not an address", with("dnsServers", json::array({"dns.example"}))},
      {"search domain with a space", with("dnsSearchDomains", json::array({"a b"}))},
      {"search domain with a newline",
       with("dnsSearchDomains", json::array({"a\nnameserver 6.6.6.6"}))},
      {"too many routes", with("includedRoutes", json::array())},
      {"not an object", json::array()},
  };
  for (const auto& [name, value] : bad) {
    json v = value;
    // Starts from an empty route list and fills it below, since the maximum is only known as
    // wire::kMaxRoutes.
    if (std::string(name) == "too many routes") {
      // Adds kMaxRoutes + 1 routes, one over the allowed count.
      for (std::size_t i = 0; i <= wire::kMaxRoutes; ++i)
        v["includedRoutes"].push_back({{"address", "10.0.0.0"}, {"prefixLength", 8}});
    }
    // Every bad shape must throw DecodingError rather than yield partial settings.
    EXPECT_THROW(wire::decodeSettings(v), DecodingError) << name;
  }
}

TEST(WireValues, Base64OptionsAndTypedReads) {
  // The length is given explicitly, so the leading zero byte stays part of the 16-byte value.
  const std::string bytes("\x00\x01\xfe\xff transfer-v1", 16);
  EXPECT_EQ(wire::decodeBase64(wire::encodeBase64(bytes)), bytes);
  EXPECT_EQ(wire::decodeBase64(""), "");
  // Bad characters, missing padding, data after padding and trailing space must all be refused,
  // not partly decoded.
  for (const char* bad : {"!!!!", "QQ", "QQ==QQ==", "QQ== "})
    EXPECT_FALSE(wire::decodeBase64(bad)) << bad;

  TunnelOptions options;
  options.emplace("configuration-v1", Secret("text"));
  options.emplace("n", std::int64_t{5});
  options.emplace("b", true);
  options.emplace("r", 1.5);
  // Options are encoded to JSON text kept as a Secret, then parsed back, keeping each value's
  // type.
  const Secret text = wire::encodeOptions(options);
  auto back = wire::decodeOptions(json::parse(text.view()));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 4u);
  EXPECT_TRUE(std::get<Secret>(back->at("configuration-v1")).equals("text"));
  EXPECT_EQ(std::get<std::int64_t>(back->at("n")), 5);
  EXPECT_EQ(std::get<bool>(back->at("b")), true);
  EXPECT_EQ(std::get<double>(back->at("r")), 1.5);
  EXPECT_FALSE(wire::decodeOptions(json::array()));
  // A member of an unsupported type is dropped rather than failing the whole set.
  EXPECT_EQ(wire::decodeOptions({{"x", json::array()}})->size(), 0u);

  const json m = {{"big", 18446744073709551615ull}, {"neg", -1}, {"text", "abc"}, {"flag", true}};
  // The value is outside the asked range of 0 to 10, so the typed read gives nothing.
  EXPECT_FALSE(wire::getInteger(m, "big", 0, 10));
  // The unsigned reader accepts the full 64-bit unsigned range.
  EXPECT_EQ(wire::getUnsigned(m, "big"), 18446744073709551615ull);
  EXPECT_FALSE(wire::getUnsigned(m, "neg"));
  EXPECT_EQ(wire::getInteger(m, "neg", -1, 1), -1);
  // The third argument is a length limit: "abc" is three bytes against a limit of two.
  EXPECT_FALSE(wire::getString(m, "text", 2));
  EXPECT_FALSE(wire::field<bool>(m, "text"));
  // Reads from something that is not an object give nothing rather than throwing.
  EXPECT_FALSE(wire::getString(json::array(), "text"));
}

// The profile record as the app saves it: absent fields read as empty or
// false, and every field of the wrong type or size is refused.
TEST(WireRecords, ProfileRecordReadsWhatItWritesAndRefusesTheWrongShape) {
  wire::ProfileRecord full;
  // A 32-character identifier, within what the record accepts.
  full.identifier = std::string(32, 'a');
  full.localizedDescription = "Harbrix App";
  full.enabled = true;
  full.protocol =
      wire::ProviderProtocol{"com.example.tunnel", "Harbrix", true, json{{"k", "v"}, {"n", 2}}};
  full.status = NEVPNStatus::connected;
  EXPECT_EQ(wire::ProfileRecord::decode(full.encode()), full);
  // An empty object decodes to a record with default values.
  EXPECT_EQ(wire::ProfileRecord::decode(json::object()), wire::ProfileRecord{});

  const std::pair<const char*, json> bad[] = {
      {"not an object", json::array()},
      {"description of the wrong type", {{"localizedDescription", 5}}},
      {"description too long",
       {{"localizedDescription", std::string(wire::kMaxTextBytes + 1, 'x')}}},
      {"flag as text", {{"enabled", "yes"}}},
      {"protocol as text", {{"protocol", "x"}}},
      {"configuration as a list", {{"protocol", {{"providerConfiguration", json::array()}}}}},
      {"configuration with an object",
       {{"protocol", {{"providerConfiguration", {{"k", json::object()}}}}}}},
      {"status out of range", {{"status", 9}}},
  };
  // Each wrong shape must throw DecodingError, including a status outside the enumeration.
  for (const auto& [name, value] : bad)
    EXPECT_THROW(wire::ProfileRecord::decode(value), DecodingError) << name;
}

// netextd carries start options as the text it received; the other
// requests are read field by field and refuse the wrong shape.
TEST(WireRequests, StartKeepsTheOptionsTextAndRequestsRefuseTheWrongShape) {
  const json options = {{"configuration-v1", "[Interface]\nPrivateKey = k"}, {"n", 1}};
  // The options are kept as text, and parsing that text gives back the original object.
  const auto start = wire::StartRequest::decode({{"identifier", "p"}, {"options", options}});
  EXPECT_EQ(start.identifier, "p");
  ASSERT_TRUE(start.options);
  EXPECT_EQ(json::parse(start.options->view()), options);
  // Options that are not an object are left absent rather than raising an error.
  EXPECT_FALSE(wire::StartRequest::decode({{"identifier", "p"}, {"options", "text"}}).options);

  // "aGk=" is base64 for "hi"; with no reply field given, the request reads as wanting a reply.
  const auto message = wire::SendMessageRequest::decode({{"identifier", "p"}, {"data", "aGk="}});
  EXPECT_TRUE(message.data.equals("hi"));
  EXPECT_TRUE(message.wantsReply);

  const std::pair<const char*, std::function<void()>> bad[] = {
      {"data not base64",
       [] {
         wire::SendMessageRequest::decode({{"data", "!!"}});
       }},
      {"hello without app", [] { wire::HelloRequest::decode(json::object()); }},
      {"hello with a long app",
       [] {
         wire::HelloRequest::decode(
             {{"appIdentifier", std::string(wire::kMaxIdentifierBytes + 1, 'a')}});
       }},
      {"answer without request",
       [] {
         wire::ReplaceAnswer::decode({{"replace", true}});
       }},
      {"status out of range",
       [] {
         wire::StatusEvent::decode({{"identifier", "p"}, {"status", 6}});
       }},
  };
  for (const auto& [name, decode] : bad) EXPECT_THROW(decode(), DecodingError) << name;

  // The routing fields never throw: what cannot be read is absent.
  const auto envelope =
      wire::Envelope::decode({{"type", 5}, {"id", -1}, {"reply", 3}, {"error", {{"domain", "d"}}}});
  // A type that is not a string and a negative id are both read as absent.
  EXPECT_FALSE(envelope.type);
  EXPECT_FALSE(envelope.id);
  EXPECT_EQ(envelope.reply, 3u);
  ASSERT_TRUE(envelope.error);
  // An error object without code or message is read as a malformed-message error in the protocol
  // domain, not under the domain it named.
  EXPECT_EQ(envelope.error->domain, kNetextProtocolErrorDomain);
  EXPECT_EQ(envelope.error->code, static_cast<std::int64_t>(NetextProtocolError::malformedMessage));
}

}  // namespace
}  // namespace harbrix::platform
