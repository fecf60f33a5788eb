/*
 * Checks the UTF-8 helpers. decodeAt reads one scalar at an offset and gives U+FFFD, length 1 and
 * valid false for any malformed sequence. The whitespace and line-break predicates are disjoint
 * sets whose union is isWhitespaceOrNewline. trim strips both ends by a predicate. lowercasedKey
 * folds ASCII letters and the Kelvin sign, leaving É and invalid bytes as they are.
 */
#include "shared/unicode_text.h"

#include <gtest/gtest.h>

namespace harbrix::unicode {
namespace {

TEST(UnicodeTextTest, Decode) {
  struct Case {
    std::string text;
    char32_t value;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"A", 'A', 1, true},
      {"\u00e9", 0xE9, 2, true},
      {"\u2028", 0x2028, 3, true},
      {"\U0001F600", 0x1F600, 4, true},
      {"\xc0\xaf", 0xFFFD, 1, false},          // overlong
      {"\xed\xa0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xe2\x80", 0xFFFD, 1, false},          // truncated
      {"\x80", 0xFFFD, 1, false},
      {"\xff", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const Scalar s = decodeAt(c.text, 0);
    EXPECT_EQ(s.value, c.value) << c.text;
    EXPECT_EQ(s.length, c.length) << c.text;
    EXPECT_EQ(s.valid, c.valid) << c.text;
  }
}

TEST(UnicodeTextTest, SetsAndTrimming) {
  for (char32_t c : {U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u2028', U'\u2029'}) {
    EXPECT_TRUE(isLineBreak(c));
    EXPECT_FALSE(isWhitespace(c));
    EXPECT_TRUE(isWhitespaceOrNewline(c));
  }
  for (char32_t c :
       {U'\t', U' ', U'\u00a0', U'\u1680', U'\u2000', U'\u200a', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(isWhitespace(c));
    EXPECT_FALSE(isLineBreak(c));
  }
  // Zero-width and format characters and the replacement character do not count as whitespace.
  for (char32_t c : {U'a', U'\u200b', U'\ufeff', U'\u180e', U'\ufffd'})
    EXPECT_FALSE(isWhitespaceOrNewline(c));

  EXPECT_EQ(trim(" \t\u3000 a b\u00a0\u2028", isWhitespaceOrNewline), "a b");
  // A line break is not whitespace, so trimming with isWhitespace keeps it.
  EXPECT_EQ(trim("\u2028a\u2028", isWhitespace), "\u2028a\u2028");
  EXPECT_EQ(trim(" \u2000 ", isWhitespace), "");
  // An invalid byte is not whitespace and stays in place.
  EXPECT_EQ(trim(" \xff ", isWhitespace), "\xff");
}

TEST(UnicodeTextTest, LowercasedKey) {
  EXPECT_EQ(lowercasedKey("PrivateKey"), "privatekey");
  EXPECT_EQ(lowercasedKey("Private\u212Aey"), "privatekey");  // KELVIN SIGN
  EXPECT_EQ(lowercasedKey("\u00c9X\xff"), "\u00c9x\xff");
}

}  // namespace
}  // namespace harbrix::unicode
