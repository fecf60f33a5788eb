/*
 * Tests for the wg-quick configuration parser. TunnelDefinition::fromWgQuickConfig turns text into
 * one interface definition and an ordered list of peers, or throws ParseError carrying a case and
 * a payload. Lines are split and trimmed, and each section's key/value pairs are gathered into
 * SectionAttributes. collateInterfaceAttributes and collatePeerAttributes then turn those into
 * typed definitions, and the TunnelDefinition constructor checks rules that span peers. The tests
 * cover the full key set, the minimal form, each error case and which error wins, line breaks and
 * Unicode trimming, and the collators on their own.
 */
#include "tunnel/wg_quick_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace harbrix {
namespace {

using Case = ParseError::Case;

// Four keys the parser accepts. They are distinct so that equality checks can tell fields and
// peers apart.
const std::string K1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string K2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const std::string K3 = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
const std::string K4 = "//////////////////////////////////////////8=";
// The parser refuses this text as a private key and as a public key, as the error table shows.
// Only that refusal matters here.
const std::string kNonCanonical = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgJ=";

// Minimal well-formed sections. Each ends in a newline, so they can be concatenated in any order
// to build test texts.
const std::string kInterface = "[Interface]\nPrivateKey = " + K1 + "\nAddress = 10.8.0.2/32\n";
const std::string kPeer =
    "[Peer]\nPublicKey = " + K2 + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.1:51820\n";

// Sets every key the interface and the peer accept, with distinct values so each field can be
// checked separately. I2 is present but empty.
const std::string kFull = R"([Interface]
PrivateKey = )" + K1 + R"(
ListenPort = 51820
Address = 10.8.0.2/32, fd00::2/128
DNS = 1.1.1.1, 2606:4700:4700::1111, corp.example
MTU = 1420
Jc = 4
Jmin = 40
Jmax = 70
S1 = 10
S2 = 20
S3 = 30
S4 = 40
H1 = 1234
H2 = 2345
H3 = 3456
H4 = 4567
I1 = <b 0x0102>
I2 =
I3 = <r 8>
I4 = i4
I5 = i5
HeaderProtectionKey = )" + K4 +
                          R"(
ContentPaddingAddition = 16
RekeyAfterTime = 120
RekeyTimeout = 5
RejectAfterTime = 180
KeepaliveTimeout = 10
MaxHandshakeAttempts = 20
RandomTrailers = yes
DisableCookies = off

[Peer]
PublicKey = )" + K2 + R"(
PresharedKey = )" + K3 + R"(
AllowedIPs = 0.0.0.0/0, ::/0
Endpoint = vpn.example.com:51820
PersistentKeepalive = 25
)";

// Dereferences without checking, so callers must pass only texts known to parse.
TunnelKey key(const std::string& text) {
  return *TunnelKey::fromBase64(text);
}

IpPrefix prefix(const char* text) {
  return *IpPrefix::fromText(text);
}

// Builds a section the way the collators receive it. Names are given in lower case and each value
// is wrapped in Secret.
SectionAttributes attributes(std::initializer_list<std::pair<const char*, std::string>> values) {
  SectionAttributes out;
  for (const auto& [name, value] : values) out.emplace(name, Secret(value));
  return out;
}

// Runs a parse only for its failure. It returns the ParseError thrown, or nothing when the text
// parses. Any other exception escapes and fails the test.
std::optional<ParseError> parseError(const std::string& text) {
  try {
    TunnelDefinition::fromWgQuickConfig(text, "Harbrix");
  } catch (const ParseError& error) {
    return error;
  }
  return std::nullopt;
}

// Listen port, MTU, Jc, Jmin, Jmax and S1 to S4 come back as numbers. H1 to H4, I1 to I5, the
// tuning keys and PersistentKeepalive keep their raw text, such as "<b 0x0102>".
TEST(WgQuickParserTest, ParsesEveryKey) {
  const auto definition = TunnelDefinition::fromWgQuickConfig(kFull, "Harbrix");
  EXPECT_EQ(definition.name(), "Harbrix");
  const auto& i = definition.interface();
  EXPECT_EQ(i.privateKey, key(K1));
  EXPECT_EQ(i.listenPort, 51820);
  EXPECT_EQ(i.addresses, (std::vector<IpPrefix>{prefix("10.8.0.2/32"), prefix("fd00::2/128")}));
  EXPECT_EQ(i.dnsServers,
            (std::vector<ResolverAddress>{*ResolverAddress::fromText("1.1.1.1"),
                                          *ResolverAddress::fromText("2606:4700:4700::1111")}));
  EXPECT_EQ(i.dnsSearchDomains, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(i.mtu, 1420);
  EXPECT_EQ(i.jc, 4);
  EXPECT_EQ(i.jmin, 40);
  EXPECT_EQ(i.jmax, 70);
  EXPECT_EQ(i.s1, 10);
  EXPECT_EQ(i.s2, 20);
  EXPECT_EQ(i.s3, 30);
  EXPECT_EQ(i.s4, 40);
  EXPECT_EQ(i.h1, "1234");
  EXPECT_EQ(i.h2, "2345");
  EXPECT_EQ(i.h3, "3456");
  EXPECT_EQ(i.h4, "4567");
  EXPECT_EQ(i.i1, "<b 0x0102>");
  EXPECT_EQ(i.i2, "");  // empty kept for h1-h4 and i1-i5
  EXPECT_EQ(i.i3, "<r 8>");
  EXPECT_EQ(i.i4, "i4");
  EXPECT_EQ(i.i5, "i5");
  EXPECT_EQ(i.headerProtectionKey, key(K4));
  EXPECT_EQ(i.contentPaddingAddition, "16");
  EXPECT_EQ(i.rekeyAfterTime, "120");
  EXPECT_EQ(i.rekeyTimeout, "5");
  EXPECT_EQ(i.rejectAfterTime, "180");
  EXPECT_EQ(i.keepaliveTimeout, "10");
  EXPECT_EQ(i.maxHandshakeAttempts, "20");
  EXPECT_EQ(i.randomTrailers, "yes");
  EXPECT_EQ(i.disableCookies, "off");

  // DNS was split by kind: the two addresses became servers and the name became a search domain.
  ASSERT_EQ(definition.peers().size(), 1u);
  const auto& p = definition.peers()[0];
  EXPECT_EQ(p.publicKey, key(K2));
  EXPECT_EQ(p.preSharedKey, key(K3));
  EXPECT_EQ(p.allowedIPs, (std::vector<IpPrefix>{prefix("0.0.0.0/0"), prefix("::/0")}));
  EXPECT_EQ(p.endpoint, (PeerEndpoint{"vpn.example.com", 51820}));
  EXPECT_EQ(p.persistentKeepalive, "25");
}

TEST(WgQuickParserTest, MinimalDefinitionLeavesEverythingElseEmpty) {
  // There is no name argument and no trailing newline. The interface must equal one built from the
  // private key alone, so every other field stays at its default.
  const auto definition = TunnelDefinition::fromWgQuickConfig("[Interface]\nPrivateKey=" + K1);
  EXPECT_EQ(definition.name(), std::nullopt);
  EXPECT_EQ(definition.interface(), InterfaceDefinition(key(K1)));
  EXPECT_TRUE(definition.peers().empty());
}

// name labels the row in failure output. expected holds the case and the payload that the thrown
// error must match.
struct ErrorCase {
  const char* name;
  std::string text;
  ParseError expected;
};

// Each row is a small text that triggers one error. The payload is the offending text as written:
// the whole untrimmed line for an invalid line, the key as spelt on the later line for a repeated
// key, and nothing for errors about the whole text. Keys before any header are checked for repeats
// but otherwise dropped. A line starting with "=" has an empty key, and invalid UTF-8 is passed
// through unchanged as the payload.
TEST(WgQuickParserTest, EveryErrorCase) {
  // Later rows fix the order of checks. A second interface's own key error beats
  // multipleInterfaces. Duplicate peers are reported before a missing interface. A bad line is
  // reported before its open section is collated. Within a section the private key is checked
  // first, wherever its line sits.
  const ErrorCase cases[] = {
      {"invalidLine keeps the line as written", kInterface + "  bogus line # note\n",
       ParseError(Case::invalidLine, "  bogus line # note")},
      {"bare key without =", kInterface + "ListenPort\n",
       ParseError(Case::invalidLine, "ListenPort")},
      {"blank inside header", "[ Interface ]\nPrivateKey=" + K1,
       ParseError(Case::invalidLine, "[ Interface ]")},
      {"interfaceHasInvalidPrivateKey", "[Interface]\nPrivateKey = abc\n",
       ParseError(Case::interfaceHasInvalidPrivateKey, "abc")},
      {"private key not canonical", "[Interface]\nPrivateKey = " + kNonCanonical,
       ParseError(Case::interfaceHasInvalidPrivateKey, kNonCanonical)},
      {"interfaceHasInvalidListenPort", kInterface + "ListenPort = 65536\n",
       ParseError(Case::interfaceHasInvalidListenPort, "65536")},
      {"interfaceHasInvalidAddress",
       "[Interface]\nPrivateKey=" + K1 + "\nAddress = 10.0.0.1/24, 10.0.0.300\n",
       ParseError(Case::interfaceHasInvalidAddress, "10.0.0.300")},
      {"interfaceHasInvalidMTU", kInterface + "MTU = 1e3\n",
       ParseError(Case::interfaceHasInvalidMTU, "1e3")},
      {"interfaceHasUnrecognizedKey", kInterface + "FwMark = 1\n",
       ParseError(Case::interfaceHasUnrecognizedKey, "FwMark")},
      {"interfaceHasInvalidCustomParam (Jc)", kInterface + "Jc = -1\n",
       ParseError(Case::interfaceHasInvalidCustomParam, "-1")},
      {"interfaceHasInvalidCustomParam (S4)", kInterface + "S4 = x\n",
       ParseError(Case::interfaceHasInvalidCustomParam, "x")},
      {"interfaceHasInvalidHeaderProtectionKey", kInterface + "HeaderProtectionKey = zz\n",
       ParseError(Case::interfaceHasInvalidHeaderProtectionKey, "zz")},
      {"peerHasInvalidPublicKey", kInterface + "[Peer]\nPublicKey = " + kNonCanonical,
       ParseError(Case::peerHasInvalidPublicKey, kNonCanonical)},
      {"peerHasInvalidPreSharedKey", kPeer + "PresharedKey = short=\n" + kInterface,
       ParseError(Case::peerHasInvalidPreSharedKey, "short=")},
      {"empty PresharedKey", kPeer + "PresharedKey =\n" + kInterface,
       ParseError(Case::peerHasInvalidPreSharedKey, "")},
      {"peerHasInvalidAllowedIP",
       kInterface + "[Peer]\nPublicKey=" + K2 + "\nAllowedIPs = 10.0.0.0/8, 10.0.0.0/\n",
       ParseError(Case::peerHasInvalidAllowedIP, "10.0.0.0/")},
      {"peerHasInvalidEndpoint",
       kInterface + "[Peer]\nPublicKey=" + K2 + "\nEndpoint = 2001:db8::1:51820\n",
       ParseError(Case::peerHasInvalidEndpoint, "2001:db8::1:51820")},
      {"peerHasUnrecognizedKey", kInterface + kPeer + "Address = 10.0.0.1\n",
       ParseError(Case::peerHasUnrecognizedKey, "Address")},
      {"multipleEntriesForKey: key of the second line",
       kInterface + "ListenPort = 1\nlistenPORT = 2\n",
       ParseError(Case::multipleEntriesForKey, "listenPORT")},
      {"multipleEntriesForKey in a peer", kPeer + "Endpoint = 192.0.2.2:1\n" + kInterface,
       ParseError(Case::multipleEntriesForKey, "Endpoint")},
      {"noInterface", kPeer, ParseError(Case::noInterface)},
      {"empty text", "", ParseError(Case::noInterface)},
      {"keys before any header only", "PrivateKey = " + K1 + "\nFoo = bar\n",
       ParseError(Case::noInterface)},
      {"repeated key before any header", "ListenPort = 1\nListenPort = 2\n",
       ParseError(Case::multipleEntriesForKey, "ListenPort")},
      {"multipleInterfaces", kInterface + kPeer + kInterface, ParseError(Case::multipleInterfaces)},
      {"interfaceHasNoPrivateKey", "[Interface]\nAddress = 10.0.0.1\n",
       ParseError(Case::interfaceHasNoPrivateKey)},
      {"peerHasNoPublicKey", kInterface + "[Peer]\nEndpoint = 192.0.2.1:1\n",
       ParseError(Case::peerHasNoPublicKey)},
      {"multiplePeersWithSamePublicKey", kInterface + kPeer + kPeer,
       ParseError(Case::multiplePeersWithSamePublicKey)},
      // Ordering of checks.
      {"second interface's own error wins", kInterface + "[Interface]\nPrivateKey = bad\n",
       ParseError(Case::interfaceHasInvalidPrivateKey, "bad")},
      {"duplicate peers before noInterface", kPeer + kPeer,
       ParseError(Case::multiplePeersWithSamePublicKey)},
      {"line error before the section closes", "[Interface]\nPrivateKey = bad\nbogus\n",
       ParseError(Case::invalidLine, "bogus")},
      {"collate order: private key first", "[Interface]\nMTU = x\nPrivateKey = bad\n",
       ParseError(Case::interfaceHasInvalidPrivateKey, "bad")},
      {"line starting with =", kInterface + "= value\n",
       ParseError(Case::interfaceHasUnrecognizedKey, "")},
      {"comment-only last line closes an empty peer", kInterface + "[Peer]\n# nothing here\n",
       ParseError(Case::peerHasNoPublicKey)},
      {"U+2028 splits a value", "[Interface]\nPrivateKey=" + K1 + "\nAddress = 10.0.0.1\u2028/24\n",
       ParseError(Case::invalidLine, "/24")},
      {"invalid UTF-8 in a key value", "[Interface]\nPrivateKey = \xff\xfe\n",
       ParseError(Case::interfaceHasInvalidPrivateKey, "\xff\xfe")},
  };
  for (const auto& c : cases) {
    const auto error = parseError(c.text);
    ASSERT_TRUE(error) << c.name;
    // The kind is compared through caseName and the payload separately, so both parts of the error
    // must match.
    EXPECT_EQ(caseName(error->kind()), caseName(c.expected.kind())) << c.name;
    EXPECT_EQ(error->payload(), c.expected.payload()) << c.name;
  }
}

TEST(WgQuickParserTest, LineBreaksAndTrimming) {
  // Plain newlines give the reference definition that every other line-break form must reproduce.
  const auto reference = TunnelDefinition::fromWgQuickConfig(kInterface + kPeer);
  for (const std::string br :
       {"\n", "\r\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029", "\r\n\r\n"}) {
    std::string text = kInterface + kPeer;
    // pos moves past the inserted break. Otherwise the "\n" inside "\r\n" would be found again at
    // pos + 1 and replaced forever.
    for (std::size_t pos = 0; (pos = text.find('\n', pos)) != std::string::npos; pos += br.size()) {
      text.replace(pos, 1, br);
    }
    EXPECT_EQ(TunnelDefinition::fromWgQuickConfig(text), reference)
        << "break of " << br.size() << " bytes";
  }
  // Unicode blanks around keys, values and headers are trimmed.
  const std::string spaced = "\u3000[INTERFACE]\u00a0# c\n\tpRiVaTeKeY\u2003=\u202f" + K1 +
                             "\u205f\nADDRESS= 10.8.0.2/32\n" + kPeer;
  // Header and key names match in any case. Unicode blanks around headers, keys and values are
  // trimmed, and a comment may follow a header.
  EXPECT_EQ(TunnelDefinition::fromWgQuickConfig(spaced), reference);
  // KELVIN SIGN lower-cases to "k", as the key matching does for any case.
  EXPECT_EQ(TunnelDefinition::fromWgQuickConfig("[Interface]\nPrivate\u212Aey = " + K1 +
                                                "\nAddress=10.8.0.2\n" + kPeer),
            reference);
}

TEST(WgQuickParserTest, EdgeCases) {
  // A peer header with a comment is a header; a text ending in a bare peer
  // header parses as if it were absent.
  auto d = TunnelDefinition::fromWgQuickConfig(kInterface + "[Peer] # main\nPublicKey=" + K2 +
                                               "\n[Peer]\n");
  // The trailing bare "[Peer]" is dropped at the end of text. In the error table, by contrast, a
  // comment line after it closes an empty peer and fails with peerHasNoPublicKey.
  ASSERT_EQ(d.peers().size(), 1u);
  EXPECT_EQ(d.peers()[0].publicKey, key(K2));

  // Repeated lists join in order; a trailing comma (and blanks) is dropped;
  // a prefix length past the family's maximum is capped.
  d = TunnelDefinition::fromWgQuickConfig("[Interface]\nPrivateKey=" + K1 +
                                          "\nAddress = 10.0.0.1,\nAddress = fd00::1 , \t\n" +
                                          kPeer + "AllowedIPs = 10.1.0.0/99\n");
  // Both Address lines join in order. The blank piece after each trailing comma makes no entry,
  // even though the second piece is only " \t" before trimming.
  EXPECT_EQ(d.interface().addresses,
            (std::vector<IpPrefix>{prefix("10.0.0.1/32"), prefix("fd00::1/128")}));
  // kPeer's AllowedIPs entry comes first, then the added line, whose "/99" is capped to "/32".
  EXPECT_EQ(d.peers()[0].allowedIPs,
            (std::vector<IpPrefix>{prefix("0.0.0.0/0"), prefix("10.1.0.0/32")}));

  // DNS: addresses to servers, anything else to search domains; empty gives neither.
  d = TunnelDefinition::fromWgQuickConfig(kInterface + "DNS = 10.0.0.53, internal.example\n");
  EXPECT_EQ(d.interface().dnsServers,
            std::vector<ResolverAddress>{*ResolverAddress::fromText("10.0.0.53")});
  EXPECT_EQ(d.interface().dnsSearchDomains, std::vector<std::string>{"internal.example"});
  // An empty DNS value puts nothing in either list.
  d = TunnelDefinition::fromWgQuickConfig(kInterface + "DNS =\n");
  EXPECT_TRUE(d.interface().dnsServers.empty());
  EXPECT_TRUE(d.interface().dnsSearchDomains.empty());

  // Empty optional values: header protection key and tuning keys absent,
  // keepalive absent; the key value keeps its "=".
  d = TunnelDefinition::fromWgQuickConfig("[Interface]\n  PrivateKey   =   " + K1 +
                                          "  \nHeaderProtectionKey =\nRekeyTimeout=\n" + kPeer +
                                          "PersistentKeepalive =\n");
  // Blanks around "=" and the value are trimmed. The value is taken after the first "=", so the
  // key's own trailing "=" survives.
  EXPECT_EQ(d.interface().privateKey, key(K1));
  // Empty optional values leave their fields unset instead of failing. An empty PresharedKey, by
  // contrast, is an error.
  EXPECT_EQ(d.interface().headerProtectionKey, std::nullopt);
  EXPECT_EQ(d.interface().rekeyTimeout, std::nullopt);
  EXPECT_EQ(d.peers()[0].persistentKeepalive, std::nullopt);

  // Endpoints: bracketed IPv6 with a port.
  d = TunnelDefinition::fromWgQuickConfig(kInterface + "[Peer]\nPublicKey=" + K2 +
                                          "\nEndpoint = [2001:db8::1]:443\n");
  // The brackets are stripped from the stored host, and the port is kept as a number.
  EXPECT_EQ(d.peers()[0].endpoint, (PeerEndpoint{"2001:db8::1", 443}));

  // Sections in any order; peers keep text order; keys before the first
  // header are dropped.
  d = TunnelDefinition::fromWgQuickConfig("Jc = x\n[Peer]\nPublicKey=" + K3 + "\n" + kInterface +
                                          kPeer);
  // The stray "Jc = x" before any header is dropped without validation, so it neither fails nor
  // sets jc. Peers keep text order even when one comes before the interface.
  ASSERT_EQ(d.peers().size(), 2u);
  EXPECT_EQ(d.peers()[0].publicKey, key(K3));
  EXPECT_EQ(d.peers()[1].publicKey, key(K2));
  EXPECT_EQ(d.interface().jc, std::nullopt);
}

TEST(WgQuickParserTest, CollatorsAndDefinitionInvariant) {
  // Collators take lower-cased attribute maps directly: "+7" becomes listen port 7 and an empty i2
  // is kept.
  const auto interface = collateInterfaceAttributes(
      attributes({{"privatekey", K1}, {"listenport", "+7"}, {"i2", ""}}));
  EXPECT_EQ(interface.listenPort, 7);
  EXPECT_EQ(interface.i2, "");
  // An empty endpoint throws, while a peer with only a public key equals the bare PeerDefinition.
  EXPECT_THROW(collatePeerAttributes(attributes({{"publickey", K1}, {"endpoint", ""}})),
               ParseError);
  EXPECT_EQ(collatePeerAttributes(attributes({{"publickey", K1}})), PeerDefinition(key(K1)));

  // The constructor itself refuses equal peer public keys, so a definition built without the
  // parser is held to the same rule.
  std::vector<PeerDefinition> peers{PeerDefinition(key(K2)), PeerDefinition(key(K2))};
  try {
    TunnelDefinition(std::nullopt, InterfaceDefinition(key(K1)), peers);
    FAIL() << "a definition with equal peer keys was built";
  } catch (const ParseError& error) {
    EXPECT_EQ(error.kind(), Case::multiplePeersWithSamePublicKey);
  }
}

TEST(WgQuickParserTest, ErrorTextNeverHoldsThePayload) {
  const auto error = parseError("[Interface]\nPrivateKey = " + kNonCanonical);
  ASSERT_TRUE(error);
  // what() is only the case name. The refused key text is reachable only through payload().
  EXPECT_STREQ(error->what(), "interfaceHasInvalidPrivateKey");
}

}  // namespace
}  // namespace harbrix
