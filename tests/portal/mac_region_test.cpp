/*
 * Checks how MacRegion picks the country text and flag shown for a server region, and that its
 * equality looks at every field. A known country code wins, even when the other fields name a
 * city. Without a usable code, the location, display name and name are tried as labels. When none
 * of them resolves, the text falls back to the location, or to the name when the location is
 * empty, and a fixed fallback flag is shown. The display name is never used as the fallback text.
 */
#include "portal/mac_region.h"

#include <gtest/gtest.h>

namespace harbrix {
namespace {

// Builds a region with id 1 and the remaining fields left at their defaults. The arguments come in
// the order code, location, display name, name, which is not the order of the fields.
MacRegion region(std::optional<std::string> code, std::optional<std::string> location,
                 std::optional<std::string> displayName, std::string name) {
  return {.id = 1,
          .name = std::move(name),
          .display_name = std::move(displayName),
          .location = std::move(location),
          .country_code = std::move(code)};
}

// Each case isolates one step of the lookup. For example, "ZZ" is an unknown code, so the lookup
// moves on to the location "Poland". With only the display name "Lost" set, the text falls to the
// name "srv".
TEST(MacRegion, CountryAndFlag) {
  struct Case {
    const char* label;
    MacRegion region;
    const char* country;
    const char* flag;
  };
  const Case cases[] = {
      {"code names the country, not the city", region("de", "Frankfurt", "Fast 1", "de-1"),
       "Germany", "\U0001F1E9\U0001F1EA"},
      {"location resolves", region(std::nullopt, "Netherlands - Amsterdam", std::nullopt, "x"),
       "Netherlands", "\U0001F1F3\U0001F1F1"},
      {"display name resolves", region(std::nullopt, "Somewhere", "Japan, Tokyo", "x"), "Japan",
       "\U0001F1EF\U0001F1F5"},
      {"name resolves", region(std::nullopt, std::nullopt, std::nullopt, "uk-london"),
       "United Kingdom", "\U0001F1EC\U0001F1E7"},
      {"unknown code falls back to labels", region("ZZ", "Poland", std::nullopt, "x"), "Poland",
       "\U0001F1F5\U0001F1F1"},
      {"nothing resolves: location", region(std::nullopt, "Atlantis", "Lost", "srv"), "Atlantis",
       "\U0001F310"},
      {"nothing resolves, empty location: name", region(std::nullopt, "", "Lost", "srv"), "srv",
       "\U0001F310"},
      {"display name is never the country text", region(std::nullopt, std::nullopt, "Lost", "srv"),
       "srv", "\U0001F310"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case label to any failure, because every case goes through the same
    // pair of expectations.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.region.country(), c.country);
    EXPECT_EQ(c.region.flag(), c.flag);
  }
}

TEST(MacRegion, EqualityComparesEveryField) {
  const MacRegion base = {.id = 1,
                          .name = "n",
                          .display_name = "d",
                          .location = "l",
                          .country_code = "c",
                          .server_type = "wireguard",
                          .server_category = "vpn",
                          .slot_eligible = true,
                          .status = "s"};
  // Nine copies each differ from the base in exactly one field, so each field on its own must make
  // two regions unequal. An empty string against "l" and a reset optional both count as
  // differences.
  std::vector<MacRegion> changed(9, base);
  changed[0].id = 2;
  changed[1].name = "m";
  changed[2].display_name.reset();
  changed[3].location = "";
  changed[4].country_code.reset();
  changed[5].server_type = "amneziawg";
  changed[6].server_category.reset();
  changed[7].slot_eligible = false;
  changed[8].status.reset();
  // A copy must compare equal, which rules out an operator that never reports equality.
  EXPECT_EQ(base, MacRegion(base));
  for (const auto& other : changed) EXPECT_NE(base, other);
}

}  // namespace
}  // namespace harbrix
