#include "engine/obfuscation.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/crypto.h"
#include "engine/messages.h"

namespace harbrix::engine {
namespace {

// Zero-filled datagram of size bytes with a little-endian type at offset at; when the type would
// not fit, the datagram stays all zeros.
std::vector<std::uint8_t> datagram(std::size_t size, std::size_t at, std::uint32_t type) {
  std::vector<std::uint8_t> d(size, 0);
  if (at + 4 <= size) storeLe32(d.data() + at, type);
  return d;
}

TEST(Obfuscation, PlainWireGuardClassification) {
  const Obfuscation plain;
  struct Case {
    std::size_t size;
    std::uint32_t type;
    MessageKind kind;
  };
  // With defaults, handshake kinds need exact sizes (148, 92, 64) and types 1 to 3, while type 4
  // is transport at any size from 32 up; the whole 32-bit word is compared, so 0x101 is unknown.
  const Case cases[] = {
      {148, 1, MessageKind::initiation}, {147, 1, MessageKind::unknown},
      {149, 1, MessageKind::unknown},    {92, 2, MessageKind::response},
      {93, 2, MessageKind::unknown},     {64, 3, MessageKind::cookieReply},
      {63, 3, MessageKind::unknown},     {32, 4, MessageKind::transport},
      {31, 4, MessageKind::unknown},     {1500, 4, MessageKind::transport},
      {148, 4, MessageKind::transport},  {148, 0x101, MessageKind::unknown},
      {92, 1, MessageKind::unknown},     {4, 4, MessageKind::unknown},
      {0, 0, MessageKind::unknown},      {65535, 4, MessageKind::transport},
  };
  for (const auto& c : cases) {
    const auto d = datagram(c.size, 0, c.type);
    const auto got = plain.classify(d);
    EXPECT_EQ(got.kind, c.kind) << c.size << "/" << c.type;
    EXPECT_EQ(got.offset, 0u);
  }
}

TEST(Obfuscation, PrefixedClassificationAtBoundaries) {
  Obfuscation o;
  // Each kind's expected size is its prefix plus its plain size: 158 = 10 + 148, 112 = 20 + 92, 94
  // = 30 + 64, and transport needs at least 72 = 40 + 32.
  o.s = {10, 20, 30, 40};
  o.h = {{{100, 199}, {200, 200}, {300, 399}, {1000, 0xffffffff}}};
  // validate returns a message only on a conflict, so an empty result means this setup passes.
  ASSERT_FALSE(o.validate());
  struct Case {
    std::size_t size, at;
    std::uint32_t type;
    MessageKind kind;
    std::size_t offset;
  };
  // Ranges are inclusive at both ends, the type is read only at the kind's own prefix offset, and
  // any miss yields unknown with offset 0.
  const Case cases[] = {
      {158, 10, 100, MessageKind::initiation, 10},
      {158, 10, 199, MessageKind::initiation, 10},
      {158, 10, 99, MessageKind::unknown, 0},
      {158, 10, 200, MessageKind::unknown, 0},
      {157, 10, 150, MessageKind::unknown, 0},
      {159, 10, 150, MessageKind::unknown, 0},
      {158, 0, 150, MessageKind::unknown, 0},  // the type must sit after the prefix
      {112, 20, 200, MessageKind::response, 20},
      {112, 20, 201, MessageKind::unknown, 0},
      {94, 30, 399, MessageKind::cookieReply, 30},
      {94, 30, 400, MessageKind::unknown, 0},
      {72, 40, 1000, MessageKind::transport, 40},
      {71, 40, 1000, MessageKind::unknown, 0},
      {2000, 40, 0xffffffff, MessageKind::transport, 40},
      {2000, 40, 999, MessageKind::unknown, 0},
      // A junk datagram of an initiation's size but a type outside h1.
      {158, 10, 1, MessageKind::unknown, 0},
  };
  for (const auto& c : cases) {
    const auto d = datagram(c.size, c.at, c.type);
    const auto got = o.classify(d);
    EXPECT_EQ(got.kind, c.kind) << c.size << "@" << c.at << "/" << c.type;
    EXPECT_EQ(got.offset, c.offset) << c.size << "@" << c.at << "/" << c.type;
  }
}

TEST(Obfuscation, ValidationNamesTheProblem) {
  struct Case {
    const char* what;
    void (*change)(Obfuscation&);
    const char* error;  // substring; nullptr = valid
  };
  // Prefixed sizes are compared, so s2 = 56 gives 56 + 92 = 148 and s4 = 116 gives 116 + 32 = 148,
  // the same as an unprefixed initiation; s1 may bring the initiation to 65535 but not one byte
  // more; a nonzero jc needs jmin at or below jmax and sizes set.
  const Case cases[] = {
      {"defaults", [](Obfuscation&) {}, nullptr},
      {"junk", [](Obfuscation& o) { o.jc = 4, o.jmin = 40, o.jmax = 70; }, nullptr},
      {"jmin>jmax", [](Obfuscation& o) { o.jc = 4, o.jmin = 80, o.jmax = 70; }, "jmin"},
      {"jc without sizes", [](Obfuscation& o) { o.jc = 4; }, "jc"},
      {"jc 0 ignores sizes", [](Obfuscation& o) { o.jmin = 5, o.jmax = 5; }, nullptr},
      {"h overlap",
       [](Obfuscation& o) {
         // Inclusive ranges that meet at one value, 10, count as overlapping.
         o.h[0] = {5, 10}, o.h[1] = {10, 12};
       },
       "h1 and h2"},
      {"h against default",
       [](Obfuscation& o) {
         // The default ranges are the plain types, so h3 set to 4 collides with the default h4.
         o.h[2] = {4, 4};
       },
       "h3 and h4"},
      {"equal sizes", [](Obfuscation& o) { o.s[1] = 56; }, "s1 and s2"},
      {"s4 vs s1", [](Obfuscation& o) { o.s[3] = 116; }, "s1 and s4"},
      {"s too large", [](Obfuscation& o) { o.s[0] = 65535 - 147; }, "s1"},
      {"s largest", [](Obfuscation& o) { o.s[0] = 65535 - 148; }, nullptr},
      {"jmax too large", [](Obfuscation& o) { o.jc = 1, o.jmin = 1, o.jmax = 70000; }, "jmax"},
  };
  for (const auto& c : cases) {
    Obfuscation o;
    c.change(o);
    auto error = o.validate();
    if (c.error == nullptr) {
      EXPECT_FALSE(error) << c.what << ": " << error.value_or("");
    } else {
      ASSERT_TRUE(error) << c.what;
      EXPECT_NE(error->find(c.error), std::string::npos) << c.what << ": " << *error;
    }
  }
}

TEST(Obfuscation, HeaderRangeText) {
  // A bare number is a one-value range and the full 32-bit span parses; reversed bounds, overflow,
  // signs, spaces and extra dashes are refused.
  EXPECT_EQ(HeaderRange::parse("7"), (HeaderRange{7, 7}));
  EXPECT_EQ(HeaderRange::parse("5-9"), (HeaderRange{5, 9}));
  EXPECT_EQ(HeaderRange::parse("0-4294967295"), (HeaderRange{0, 0xffffffff}));
  for (const char* bad : {"", "-", "9-5", "4294967296", "1-", "-1", "a", "1 - 2", "1-2-3", "+1"})
    EXPECT_FALSE(HeaderRange::parse(bad)) << bad;
  const HeaderRange r{10, 12};
  // Repeated draws check that pick stays inside the inclusive bounds.
  for (int k = 0; k < 200; ++k) {
    const auto v = r.pick();
    EXPECT_TRUE(v >= 10 && v <= 12);
  }
}

TEST(Obfuscation, SpecialPacketTagGrammar) {
  struct Case {
    const char* text;
    bool valid;
    std::size_t size;
  };
  // b takes an even count of hex digits in either case, with an optional 0x; r, rc and rd take a
  // count; t takes none and yields 4 bytes; text outside tags adds nothing; totals above 65535 are
  // refused.
  const Case cases[] = {
      {"<b 0xdeadbeef>", true, 4},
      {"<b DEADBEEF>", true, 4},
      {"<b 0xdeadbee>", false, 0},
      {"<b 0x>", false, 0},
      {"<b 0xzz>", false, 0},
      {"<r 16>", true, 16},
      {"<rc 5><rd 3>", true, 8},
      {"<t>", true, 4},
      {"<t 4>", false, 0},
      {"text <r 2> more text", true, 2},
      {"no tags at all", true, 0},
      {"<x 1>", false, 0},
      {"<r>", false, 0},
      {"<r -1>", false, 0},
      {"<r 65536>", false, 0},
      {"<r 65535><r 1>", false, 0},
      {"<r 1", false, 0},
      {"<r 1 2>", false, 0},
      {"<b 0x01>  <r 3>  <t>", true, 8},
  };
  for (const auto& c : cases) {
    std::string error;
    auto p = SpecialPacket::parse(c.text, error);
    EXPECT_EQ(p.has_value(), c.valid) << c.text << " " << error;
    if (p) {
      EXPECT_EQ(p->size(), c.size) << c.text;
    } else {
      // Every rejection fills error.
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
  std::string error;
  auto p = SpecialPacket::parse("<b 0xc0ffee><rc 6><rd 4><t><r 3>", error);
  ASSERT_TRUE(p);
  std::vector<std::uint8_t> out;
  // Layout: 3 literal bytes, 6 letters, 4 digits, the value passed here as 4 big-endian bytes at
  // 13 to 16, then 3 random bytes.
  p->build(out, 0x01020304);
  ASSERT_EQ(out.size(), 3u + 6 + 4 + 4 + 3);
  EXPECT_EQ(out[0], 0xc0);
  EXPECT_EQ(out[2], 0xee);
  for (int k = 3; k < 9; ++k) EXPECT_TRUE(std::isalpha(out[k])) << k;
  for (int k = 9; k < 13; ++k) EXPECT_TRUE(std::isdigit(out[k])) << k;
  EXPECT_EQ(out[13], 1);
  EXPECT_EQ(out[16], 4);
}

TEST(Obfuscation, PreludeIsSpecialPacketsThenJunk) {
  Obfuscation o;
  std::string error;
  // Slots 1 and 3 stay unset and are skipped; slot 4 holds a valid packet with no bytes, which
  // emits nothing.
  o.i[0] = SpecialPacket::parse("<b 0x01>", error);
  o.i[2] = SpecialPacket::parse("<b 0x0303>", error);
  o.i[4] = SpecialPacket::parse("nothing", error);  // empty: sends nothing
  o.jc = 3;
  o.jmin = 10;
  o.jmax = 12;
  std::vector<std::vector<std::uint8_t>> out;
  o.forEachPrelude(0,
                   [&](std::span<const std::uint8_t> d) { out.emplace_back(d.begin(), d.end()); });
  // Two special packets, then jc = 3 junk datagrams, each sized between jmin and jmax.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], std::vector<std::uint8_t>{1});
  EXPECT_EQ(out[1], (std::vector<std::uint8_t>{3, 3}));
  for (int k = 2; k < 5; ++k) EXPECT_TRUE(out[k].size() >= 10 && out[k].size() <= 12);
}

}  // namespace
}  // namespace harbrix::engine
