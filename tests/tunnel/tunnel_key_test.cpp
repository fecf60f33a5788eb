/*
 * Checks that TunnelKey::fromBase64 accepts only the canonical padded 44-character form. It also
 * checks that a parsed key renders back to the same base64 and to lowercase hex, and that equality
 * and hashing follow the raw bytes. Finally, a key must zero its bytes when moved from or
 * destroyed. Each test builds its own keys and shares only the two constants.
 */
#include "tunnel/tunnel_key.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <unordered_set>

namespace harbrix {
namespace {

const std::string kOnes = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kAllFF = "//////////////////////////////////////////8=";

// 32 bytes need 43 base64 characters carrying 258 bits, plus one '=', so the last data character's
// two spare low bits must be clear; the rejected cases also cover length, padding, alphabet and
// stray characters.
TEST(TunnelKeyTest, AcceptsOnlyCanonicalBase64) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"zero key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", true},
      {"ones", kOnes, true},
      {"all 0xff", kAllFF, true},
      {"unused bits set (F)", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQF=", false},
      {"unused bits set (9)", "//////////////////////////////////////////9=", false},
      {"no padding, 43 chars", kOnes.substr(0, 43), false},
      {"no padding, 44 chars", kOnes.substr(0, 43) + "A", false},
      {"45 chars", kOnes + "=", false},
      {"double padding (31 bytes)", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==", false},
      {"url-safe alphabet", "____________________________________________8=", false},
      {"url-safe minus", "-AEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=", false},
      {"blank inside", "AQEBAQEBAQEBAQEBAQEB QEBAQEBAQEBAQEBAQEBAQE=", false},
      {"leading blank", " AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=", false},
      {"= inside", "AQEBAQEBAQEBAQEBAQEB=QEBAQEBAQEBAQEBAQEBAQE=", false},
      {"NUL inside", std::string("AQEBAQEBAQEBAQEBAQEB\0QEBAQEBAQEBAQEBAQEBAQE=", 44), false},
      {"non-ASCII", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB\u00e9E=", false},
      {"empty", "", false},
  };
  // The case name in the message identifies which input gave the wrong verdict.
  for (const auto& c : cases) EXPECT_EQ(TunnelKey::fromBase64(c.text).has_value(), c.ok) << c.name;
}

TEST(TunnelKeyTest, TextForms) {
  const auto key = TunnelKey::fromBase64(kOnes);
  ASSERT_TRUE(key);
  TunnelKey::Bytes ones;
  ones.fill(1);
  EXPECT_EQ(key->rawValue(), ones);
  EXPECT_EQ(key->base64Key().view(), kOnes);
  std::string hex;
  // Each of the 32 bytes is 0x01, so the expected hex is "01" repeated, 64 digits in all.
  for (int i = 0; i < 32; ++i) hex += "01";
  EXPECT_EQ(key->hexKey().view(), hex);
  EXPECT_EQ(TunnelKey::fromBase64(kAllFF)->hexKey().view(), std::string(64, 'f'));
}

TEST(TunnelKeyTest, EqualityAndHashByBytes) {
  const auto a = *TunnelKey::fromBase64(kOnes);
  TunnelKey::Bytes ones;
  ones.fill(1);
  const TunnelKey b(ones);
  const auto c = *TunnelKey::fromBase64(kAllFF);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
  // a and b are equal, so the set keeps two entries only if equal keys also hash alike.
  const std::unordered_set<TunnelKey> set{a, b, c};
  EXPECT_EQ(set.size(), 2u);
}

TEST(TunnelKeyTest, AMoveWipesItsSource) {
  TunnelKey::Bytes raw;
  raw.fill(0xA5);
  TunnelKey source(raw);
  const TunnelKey moved(std::move(source));
  EXPECT_EQ(moved.rawValue(), raw);
  EXPECT_EQ(source.rawValue(),
            TunnelKey::Bytes{});  // NOLINT(bugprone-use-after-move): the contract
  TunnelKey assigned(TunnelKey::Bytes{});
  TunnelKey other(raw);
  assigned = std::move(other);
  EXPECT_EQ(assigned.rawValue(), raw);
  EXPECT_EQ(other.rawValue(), TunnelKey::Bytes{});  // NOLINT(bugprone-use-after-move)
}

TEST(TunnelKeyTest, WipesItselfOnDestruction) {
  // Placement new into raw storage lets the test read every byte of the object after its
  // destructor has run.
  alignas(TunnelKey) unsigned char storage[sizeof(TunnelKey)];
  TunnelKey::Bytes raw;
  raw.fill(0xA5);
  auto* key = new (storage) TunnelKey(raw);
  key->~TunnelKey();
  for (unsigned char byte : storage) EXPECT_EQ(byte, 0);
}

}  // namespace
}  // namespace harbrix
