/*
 * Table-driven tests fix which text the tunnel's small value parsers accept and what they make of
 * it: 16-bit numbers, IP prefixes, peer endpoints, resolver addresses, the list splitter and the
 * engine on/off flag. Each table pairs an input with its expected result, where an empty optional
 * means the text is refused. A loop checks every row and streams the input into the failure
 * message, so a failing row can be found. The parsers are free functions or static fromText
 * factories, and the tests share no state.
 */
#include <gtest/gtest.h>

#include "tunnel/ip_prefix.h"
#include "tunnel/peer_endpoint.h"
#include "tunnel/resolver_address.h"
#include "tunnel/wg_quick_parser.h"

namespace harbrix {
namespace {

// One leading sign is allowed, and a minus only before zeros, so "-000" gives 0 but "-1" fails.
// Leading zeros are fine. Blanks, hex, decimals, a second sign, non-ASCII characters and anything
// past 65535 give nothing.
TEST(ValueParsersTest, UInt16) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> value;
  } cases[] = {
      {"0", 0},    {"51820", 51820}, {"65535", 65535}, {"+80", 80},         {"-0", 0},
      {"-000", 0}, {"00080", 80},    {"65536", {}},    {"99999999999", {}}, {"-1", {}},
      {"", {}},    {"+", {}},        {"-", {}},        {"+-1", {}},         {" 1", {}},
      {"1 ", {}},  {"0x10", {}},     {"1.0", {}},      {"\u0661", {}},      {"++1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUInt16(c.text), c.value) << '"' << c.text << '"';
}

TEST(ValueParsersTest, IpPrefix) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;  // address/length when valid
  } cases[] = {
      {"10.0.0.2", "10.0.0.2/32"},
      {"10.0.0.2/24", "10.0.0.2/24"},
      {"10.0.0.2/0", "10.0.0.2/0"},
      {"10.0.0.2/99", "10.0.0.2/32"},
      {"10.0.0.2/255", "10.0.0.2/32"},
      {"10.0.0.2/+8", "10.0.0.2/8"},
      {"10.0.0.2/-0", "10.0.0.2/0"},
      {"fd00::2", "fd00::2/128"},
      {"fd00::2/64", "fd00::2/64"},
      {"FD00:0:0::2/200", "fd00::2/128"},
      {"::ffff:10.0.0.1/96", "::ffff:10.0.0.1/96"},
      {"::/0", "::/0"},
      {"10.0.0.2/256", {}},
      {"10.0.0.2/", {}},
      {"10.0.0.2/x", {}},
      {"10.0.0.2/ 8", {}},
      {"10.0.0.2/8/8", {}},
      {"10.0.0", {}},
      {"010.0.0.2", {}},
      {"256.0.0.1", {}},
      {" 10.0.0.2", {}},
      {"example.com/24", {}},
      {"fe80::1%eth0/64", {}},
      {"", {}},
      {"/8", {}},
  };
  // Rejected rows include an octet with a leading zero, a zone suffix, a host name, and an empty
  // address or length.
  for (const auto& c : cases) {
    const auto prefix = IpPrefix::fromText(c.text);
    ASSERT_EQ(prefix.has_value(), c.canonical.has_value()) << c.text;
    if (prefix) {
      EXPECT_EQ(prefix->text(), *c.canonical) << c.text;
    }
  }
  EXPECT_FALSE(IpPrefix::fromText(std::string("10.0.0.2\0junk", 13)));
}

// Port 0 and a "+" sign are accepted. The host may use the punctuation shown in the fifth row, but
// not blanks, "%", "/" or non-ASCII bytes. A bracketed IPv6 host needs ":" straight after "]".
TEST(ValueParsersTest, PeerEndpoint) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::uint16_t>> parsed;
  } cases[] = {
      {"192.0.2.1:51820", std::pair<std::string, std::uint16_t>{"192.0.2.1", 51820}},
      {"vpn.example.com:443", std::pair<std::string, std::uint16_t>{"vpn.example.com", 443}},
      {"[2001:db8::1]:51820", std::pair<std::string, std::uint16_t>{"2001:db8::1", 51820}},
      {"[2001:db8::1]:+1", std::pair<std::string, std::uint16_t>{"2001:db8::1", 1}},
      {"h_o~s-t!$&'()*+,;=:0", std::pair<std::string, std::uint16_t>{"h_o~s-t!$&'()*+,;=", 0}},
      {"2001:db8::1:51820", {}},  // unbracketed IPv6: the port part holds ":"
      {"2001:db8::1", {}},
      {"[2001:db8::1]51820", {}},  // no ":" after "]"
      {"[2001:db8::1]:", {}},
      {"[2001:db8::1", {}},
      {"[2001:db8::1]", {}},
      {"192.0.2.1", {}},   // no ":"
      {"192.0.2.1:", {}},  // no port
      {"192.0.2.1:65536", {}},
      {"192.0.2.1: 1", {}},
      {"host name:1", {}},
      {"h%41:1", {}},
      {"h\u00e9:1", {}},
      {"h/p:1", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const auto endpoint = PeerEndpoint::fromText(c.text);
    ASSERT_EQ(endpoint.has_value(), c.parsed.has_value()) << c.text;
    if (endpoint) {
      EXPECT_EQ(endpoint->host, c.parsed->first) << c.text;
      EXPECT_EQ(endpoint->port, c.parsed->second) << c.text;
    }
  }
  // text() puts the brackets back around an IPv6 host. hostAddress() returns an address only when
  // the host is a literal, and nothing for a name.
  EXPECT_EQ(PeerEndpoint::fromText("[2001:db8::1]:7")->text(), "[2001:db8::1]:7");
  EXPECT_EQ(PeerEndpoint::fromText("[2001:db8::1]:7")->hostAddress(),
            IpAddress::fromText("2001:db8::1"));
  EXPECT_EQ(PeerEndpoint::fromText("a.example:7")->hostAddress(), std::nullopt);
}

TEST(ValueParsersTest, ResolverAddress) {
  // text() returns the address as written for both families.
  EXPECT_EQ(ResolverAddress::fromText("1.1.1.1")->text(), "1.1.1.1");
  EXPECT_EQ(ResolverAddress::fromText("2606:4700:4700::1111")->text(), "2606:4700:4700::1111");
  // Only bare address literals are accepted. Names, prefixes, short dotted forms, empty text and a
  // leading blank are all refused.
  for (const char* bad : {"one.one.one.one", "1.1.1.1/32", "1.1.1", "", " 1.1.1.1"}) {
    EXPECT_FALSE(ResolverAddress::fromText(bad)) << bad;
  }
}

// Empty pieces are dropped before trimming. With a trim predicate, a piece made only of blanks
// (including U+2028) therefore survives as an empty string. Without a predicate, pieces keep their
// blanks.
TEST(ValueParsersTest, SplitToArray) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitToArray("a,b", ','), (V{"a", "b"}));
  EXPECT_EQ(splitToArray(",a,,b,", ','), (V{"a", "b"}));
  EXPECT_EQ(splitToArray(" a , b ", ','), (V{" a ", " b "}));
  EXPECT_EQ(splitToArray(" a , b ", ',', unicode::isWhitespaceOrNewline), (V{"a", "b"}));
  EXPECT_EQ(splitToArray("a,  ,b", ',', unicode::isWhitespaceOrNewline), (V{"a", "", "b"}));
  EXPECT_EQ(splitToArray("a,\u2028", ',', unicode::isWhitespaceOrNewline), (V{"a", ""}));
  EXPECT_EQ(splitToArray("", ','), V{});
  EXPECT_EQ(splitToArray(",,,", ','), V{});
}

// Matching ignores case and trims surrounding blanks, including U+2028. Any other text, empty
// included, gives 0, even near misses like "y" or "onn".
TEST(ValueParsersTest, EngineFlag) {
  for (const char* on : {"on", "1", "true", "yes", " YES ", "True", "\tON\u2028"})
    EXPECT_EQ(engineFlag(on), 1) << on;
  for (const char* off : {"off", "0", "false", "no", "", "y", "2", "onn"})
    EXPECT_EQ(engineFlag(off), 0) << off;
}

}  // namespace
}  // namespace harbrix
