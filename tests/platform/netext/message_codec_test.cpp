// The framed JSON codec and the wire records' checks.

#include <gtest/gtest.h>

#include "platform/netext/message_codec.h"
#include "platform/netext/wire_options.h"
#include "platform/netext/wire_protocol.h"

namespace harbrix::platform {
namespace {

using nlohmann::json;

std::string frameOf(const std::string& body) {
  std::string f;
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((n >> shift) & 0xff));
  return f + body;
}

TEST(FrameDecoder, DecodesFramesSplitAnywhereAndBackToBack) {
  const json first = {{"type", "start"}, {"id", 1}, {"options", {{"configuration-v1", "text\nwith \"quotes\""}}}};
  const json second = {{"reply", 1}, {"data", nullptr}};
  const std::string stream = *encodeFrame(first) + *encodeFrame(second);
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    FrameDecoder decoder;
    std::vector<json> got;
    for (const std::string& part : {stream.substr(0, split), stream.substr(split)}) {
      decoder.feed(part.data(), part.size());
      for (auto r = decoder.next(); r.status == FrameDecoder::Status::message; r = decoder.next()) {
        got.push_back(r.message);
      }
    }
    ASSERT_EQ(got.size(), 2u) << "split at " << split;
    EXPECT_EQ(got[0], first);
    EXPECT_EQ(got[1], second);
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
      {"objects nested too deeply", frameOf("{\"a\":" + std::string(20, '[') + std::string(20, ']') + "}")},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    FrameDecoder decoder;
    decoder.feed(bytes.data(), bytes.size());
    EXPECT_EQ(decoder.next().status, FrameDecoder::Status::error);
    const std::string good = *encodeFrame({{"a", 1}});
    decoder.feed(good.data(), good.size());
    EXPECT_EQ(decoder.next().status, FrameDecoder::Status::error);
  }
  // Brackets inside strings do not count as nesting.
  FrameDecoder decoder;
  const std::string deepText = frameOf(json{{"a", std::string(100, '[')}}.dump());
  decoder.feed(deepText.data(), deepText.size());
  EXPECT_EQ(decoder.next().status, FrameDecoder::Status::message);
}

TEST(FrameEncoder, RefusesMessagesAboveTheLimit) {
  EXPECT_FALSE(encodeFrame({{"data", std::string(kMaxFrameBytes, 'x')}}));
  EXPECT_TRUE(encodeFrame({{"data", std::string(kMaxFrameBytes - 100, 'x')}}));
}

TEST(WireSettings, RoundTripAndChecks) {
  TunnelNetworkSettings s;
  s.ipv4Addresses = {{"10.0.0.2", 32}};
  s.ipv6Addresses = {{"fd00::2", 128}};
  s.includedRoutes = {{"0.0.0.0", 0}, {"::", 0}};
  s.dnsServers = {"1.1.1.1", "2606:4700:4700::1111"};
  s.dnsSearchDomains = {"example.com"};
  s.mtu = 1420;
  std::string error;
  auto back = wire::settingsFromJson(wire::toJson(s), &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, s);

  auto with = [&](const char* key, json value) {
    json j = wire::toJson(s);
    j[key] = std::move(value);
    return j;
  };
  const std::pair<const char*, json> bad[] = {
      {"IPv6 among IPv4", with("ipv4Addresses", json::array({{{"address", "fd00::1"}, {"prefixLength", 32}}}))},
      {"prefix 33", with("ipv4Addresses", json::array({{{"address", "10.0.0.1"}, {"prefixLength", 33}}}))},
      {"negative prefix", with("includedRoutes", json::array({{{"address", "::"}, {"prefixLength", -1}}}))},
      {"prefix as text", with("includedRoutes", json::array({{{"address", "::"}, {"prefixLength", "0"}}}))},
      {"host name as address", with("ipv4Addresses", json::array({{{"address", "vpn.example"}, {"prefixLength", 32}}}))},
      {"MTU too small", with("mtu", 100)},
      {"MTU too large", with("mtu", 70000)},
      {"DNS server not an address", with("dnsServers", json::array({"dns.example"}))},
      {"search domain with a space", with("dnsSearchDomains", json::array({"a b"}))},
      {"search domain with a newline", with("dnsSearchDomains", json::array({"a\nnameserver 6.6.6.6"}))},
      {"too many routes", with("includedRoutes", json::array())},
      {"not an object", json::array()},
  };
  for (const auto& [name, value] : bad) {
    json v = value;
    if (std::string(name) == "too many routes") {
      for (std::size_t i = 0; i <= wire::kMaxRoutes; ++i) v["includedRoutes"].push_back({{"address", "10.0.0.0"}, {"prefixLength", 8}});
    }
    EXPECT_FALSE(wire::settingsFromJson(v, &error)) << name;
  }
}

TEST(WireValues, Base64OptionsAndTypedReads) {
  const std::string bytes("\x00\x01\xfe\xff transfer-v1", 16);
  EXPECT_EQ(wire::decodeBase64(wire::encodeBase64(bytes)), bytes);
  EXPECT_EQ(wire::decodeBase64(""), "");
  for (const char* bad : {"!!!!", "QQ", "QQ==QQ==", "QQ== "}) EXPECT_FALSE(wire::decodeBase64(bad)) << bad;

  TunnelOptions options = {{"configuration-v1", std::string("text")}, {"n", std::int64_t{5}}, {"b", true}, {"r", 1.5}};
  EXPECT_EQ(wire::optionsFromJson(wire::toJson(options)), options);
  EXPECT_FALSE(wire::optionsFromJson(json::array()));
  EXPECT_EQ(wire::optionsFromJson({{"x", json::array()}})->size(), 0u);

  const json m = {{"big", 18446744073709551615ull}, {"neg", -1}, {"text", "abc"}, {"flag", true}};
  EXPECT_FALSE(wire::getInteger(m, "big", 0, 10));
  EXPECT_EQ(wire::getUnsigned(m, "big"), 18446744073709551615ull);
  EXPECT_FALSE(wire::getUnsigned(m, "neg"));
  EXPECT_EQ(wire::getInteger(m, "neg", -1, 1), -1);
  EXPECT_FALSE(wire::getString(m, "text", 2));
  EXPECT_FALSE(wire::getBool(m, "text"));
  EXPECT_FALSE(wire::getString(json::array(), "text"));
}

}  // namespace
}  // namespace harbrix::platform
