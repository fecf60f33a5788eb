/*
 * Checks two parsing helpers. parseDecimal accepts a string only when the whole of it is a decimal
 * number that fits the target type and an optional inclusive range. hexEncode writes lowercase
 * hex, and hexDecode reads either case but must fill the output array exactly.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/decimal.h"
#include "shared/hex.h"

namespace harbrix {
namespace {

TEST(DecimalTest, TheWholeTextMustBeANumberInRange) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
  };
  // Leading zeros are allowed (007 gives 7), but signs, blanks, hex prefixes and fractions are
  // refused, and 65536 overflows uint16_t.
  for (const Case& c : std::initializer_list<Case>{{"0", 0},
                                                   {"51820", 51820},
                                                   {"65535", 65535},
                                                   {"007", 7},
                                                   {"65536", std::nullopt},
                                                   {"", std::nullopt},
                                                   {"-1", std::nullopt},
                                                   {"+1", std::nullopt},
                                                   {" 1", std::nullopt},
                                                   {"1 ", std::nullopt},
                                                   {"0x10", std::nullopt},
                                                   {"1.0", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDecimal<std::uint16_t>(c.text), c.port);
  }
  EXPECT_EQ(parseDecimal<int>("-5"), -5);
  // The last two arguments are an inclusive minimum and maximum: 0 and 11 fall outside 1..10,
  // while 10 is accepted.
  EXPECT_EQ(parseDecimal<int>("0", 1, 10), std::nullopt);
  EXPECT_EQ(parseDecimal<int>("11", 1, 10), std::nullopt);
  EXPECT_EQ(parseDecimal<int>("10", 1, 10), 10);
}

TEST(HexTest, RoundTripsEitherCaseAndRefusesWhatIsNoHex) {
  const std::array<std::uint8_t, 4> bytes{0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(hexEncode(bytes), "009fa0ff");
  EXPECT_EQ(hexEncodeSecret(bytes).view(), "009fa0ff");

  std::array<std::uint8_t, 4> out{};
  EXPECT_TRUE(hexDecode("009FA0ff", out));
  EXPECT_EQ(out, bytes);

  for (std::string_view bad : {"009fa0f", "009fa0fff0", "009fa0fg", "009f a0f", "+09fa0ff"}) {
    SCOPED_TRACE(bad);
    // out is filled with data before each bad decode, so the check below proves that a failed
    // decode zeroes the output instead of leaving old or partly written bytes.
    out = bytes;
    EXPECT_FALSE(hexDecode(bad, out));
    EXPECT_EQ(out, (std::array<std::uint8_t, 4>{}));
  }
}

}  // namespace
}  // namespace harbrix
