/*
 * Checks the country lookup: the set of two-letter region codes, the table of normalized name keys
 * that map to codes, the normalization that folds case and accents and trims, and resolve. resolve
 * tries an explicit code first, then each label in turn, matching a key only at the start of a
 * label and only when the end or a separator follows it. flag takes the same inputs as resolve and
 * returns either two regional indicator symbols or one fixed symbol when nothing matches.
 * englishName maps a code back to a name.
 */
#include "portal/region_country.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace harbrix {
namespace {

using Labels = RegionCountry::Labels;

// Thin wrapper so the table-driven rows below can call resolve without the class prefix.
std::optional<std::string> resolve(std::optional<std::string_view> explicitCode,
                                   const Labels& labels) {
  return RegionCountry::resolve(explicitCode, labels);
}

TEST(RegionCountry, CodesAreTheTwoLetterIsoRegions) {
  const auto& codes = RegionCountry::codes();
  // 253 is the exact size of the code set, so adding or removing any region code changes this
  // count.
  EXPECT_EQ(codes.size(), 253u);
  for (const auto& code : codes) {
    EXPECT_EQ(code.size(), 2u) << code;
    EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        << code;
  }
  for (const char* code : {"US", "GB", "DE", "HK", "RU", "XK"}) EXPECT_TRUE(codes.contains(code));
  // UK and EU must stay out of the code set; UK reaches GB only as an alias key, as the Resolve
  // rows show.
  for (const char* code : {"UK", "EU", "ZZ", "001"}) EXPECT_FALSE(codes.contains(code));
}

TEST(RegionCountry, NamesHaveOneCodePerKeyLongestFirst) {
  const auto& names = RegionCountry::names();
  std::map<std::string, std::string> byKey;
  for (const auto& name : names) {
    // emplace returns false for a key already in the map, so any key listed twice in names() fails
    // here.
    EXPECT_TRUE(byKey.emplace(name.key, name.code).second) << "duplicate key " << name.key;
  }
  // Every code as its own key, the English and the Russian names, then the aliases,
  // which replace whatever the locale data put under the same key.
  EXPECT_EQ(byKey.at("de"), "DE");
  EXPECT_EQ(byKey.at("germany"), "DE");
  EXPECT_EQ(byKey.at("германия"), "DE");
  // The key is stored normalized: the accent is dropped but the typographic apostrophe is kept.
  EXPECT_EQ(byKey.at("cote d’ivoire"), "CI");
  EXPECT_EQ(byKey.at("turkey"), "TR");
  EXPECT_EQ(byKey.at("uk"), "GB");
  EXPECT_EQ(byKey.at("\u0441\u0448\u0430"), "US");
  EXPECT_EQ(byKey.at("hong-kong"), "HK");
  // names() must be sorted by key length in code points, longest first, with ties in byte order,
  // so a longer key is met before any key that is its prefix, e.g. guinea-bissau before guinea.
  for (std::size_t i = 1; i < names.size(); ++i) {
    const auto length = [](const std::string& key) {
      // Counts code points, not bytes: a UTF-8 continuation byte has the form 10xxxxxx, so masking
      // with 0xC0 and comparing to 0x80 skips it; германия is 16 bytes but counts as 8.
      return std::count_if(key.begin(), key.end(),
                           [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    };
    const auto& a = names[i - 1].key;
    const auto& b = names[i].key;
    const bool ordered = length(a) > length(b) || (length(a) == length(b) && a < b);
    ASSERT_TRUE(ordered) << a << " before " << b;
  }
}

TEST(RegionCountry, NormalizeFoldsCaseAndAccentsAndTrims) {
  // Spaces, newline and tab are trimmed at both ends, the text is lowercased and the circumflex is
  // stripped, but the typographic apostrophe survives.
  EXPECT_EQ(RegionCountry::normalize("  Côte D’IVOIRE \n\t"), "cote d’ivoire");
  EXPECT_EQ(RegionCountry::normalize("ÅLAND"), "aland");
  // Ё and Й lose their diacritics too and become е and и, so Russian labels written either way
  // normalize alike.
  EXPECT_EQ(RegionCountry::normalize("Ёлка Й"), "елка и");
  // Unicode spaces beyond ASCII, here U+00A0 and U+2003, are trimmed as well.
  EXPECT_EQ(RegionCountry::normalize("\u00a0x\u2003"), "x");
  EXPECT_EQ(RegionCountry::normalize(""), "");
  EXPECT_EQ(RegionCountry::normalize("\xff"), "\uFFFD") << "invalid UTF-8 is replaced";
}

// One Resolve row: explicitCode is nullopt when no code is given, labels are tried in order, and
// expected is nullopt when nothing should match.
struct ResolveCase {
  const char* name;
  std::optional<std::string_view> explicitCode;
  Labels labels;
  std::optional<std::string> expected;
};

TEST(RegionCountry, Resolve) {
  // The rows pin down these rules: an explicit code matches only a code or the uk alias, never a
  // name; an empty or unknown code falls through to the labels; a key must start the label and be
  // followed by the end, a space, dash, comma, slash, parenthesis or underscore, so usable and
  // germany.x give nothing; and the first label that matches wins.
  const ResolveCase cases[] = {
      // Explicit codes.
      {"explicit code with spaces", " us\n", {}, "US"},
      {"explicit uk", "uk", {}, "GB"},
      {"explicit UK", "UK", {}, "GB"},
      {"explicit Uk", "Uk", {}, "GB"},
      {"explicit code beats labels", "de", {"France"}, "DE"},
      {"empty explicit code falls back", "", {"France"}, "FR"},
      {"unknown explicit code falls back", "EU", {"Japan"}, "JP"},
      {"explicit name is no code", "Germany", {}, std::nullopt},
      // Names in any case, with or without accents.
      {"English name", std::nullopt, {"Germany"}, "DE"},
      {"English name in capitals", std::nullopt, {"GERMANY"}, "DE"},
      {"accented name plain", std::nullopt, {"Cote d’Ivoire"}, "CI"},
      {"accented name accented", std::nullopt, {"CÔTE D’IVOIRE"}, "CI"},
      {"accents added", std::nullopt, {"Gérmany"}, "DE"},
      {"Russian name", std::nullopt, {"Германия"}, "DE"},
      {"Russian name in capitals", std::nullopt, {"ГЕРМАНИЯ"}, "DE"},
      {"Russian name with spaces", std::nullopt, {"  нидерланды \n"}, "NL"},
      {"bare code label", std::nullopt, {"jp"}, "JP"},
      {"bare code label upper", std::nullopt, {"JP"}, "JP"},
      // Aliases.
      {"hong kong", std::nullopt, {"HONG KONG"}, "HK"},
      {"hong-kong", std::nullopt, {"Hong-Kong"}, "HK"},
      {"hongkong", std::nullopt, {"HongKong"}, "HK"},
      {"Cyrillic Hong Kong", std::nullopt, {"\u0413\u043e\u043d\u043a\u043e\u043d\u0433"}, "HK"},
      {"u.s.a.", std::nullopt, {"U.S.A."}, "US"},
      {"Cyrillic USA", std::nullopt, {"\u0421\u0428\u0410"}, "US"},
      {"holland", std::nullopt, {"Holland"}, "NL"},
      {"uae", std::nullopt, {"UAE"}, "AE"},
      {"england", std::nullopt, {"England"}, "GB"},
      // Separators after a key.
      {"dash", std::nullopt, {"usa-east"}, "US"},
      {"space dash city", std::nullopt, {"Germany - Frankfurt"}, "DE"},
      {"comma", std::nullopt, {"Japan, Tokyo"}, "JP"},
      {"slash", std::nullopt, {"France/Paris"}, "FR"},
      {"parenthesis", std::nullopt, {"Canada(East)"}, "CA"},
      {"underscore", std::nullopt, {"de_1"}, "DE"},
      {"code then space", std::nullopt, {"NL 2"}, "NL"},
      {"more letters", std::nullopt, {"usable"}, std::nullopt},
      {"dot is no separator", std::nullopt, {"germany.x"}, std::nullopt},
      {"country at the end", std::nullopt, {"Frankfurt, Germany"}, std::nullopt},
      {"a code that starts a city", std::nullopt, {"Frankfurt"}, std::nullopt},
      // Longest key first.
      {"united states of america", std::nullopt, {"United States of America - NY"}, "US"},
      {"south korea before the code so", std::nullopt, {"South Korea - Seoul"}, "KR"},
      {"guinea-bissau, not guinea", std::nullopt, {"Guinea-Bissau"}, "GW"},
      {"papua new guinea, not guinea", std::nullopt, {"Papua New Guinea (Port Moresby)"}, "PG"},
      {"united kingdom, not united states", std::nullopt, {"United Kingdom/London"}, "GB"},
      // Labels in order; absent ones skipped.
      {"first matching label", std::nullopt, {"Nowhere", "Italy", "Spain"}, "IT"},
      {"absent labels", std::nullopt, {std::nullopt, "Spain"}, "ES"},
      {"nothing", std::nullopt, {}, std::nullopt},
      {"only absent", std::nullopt, {std::nullopt, std::nullopt}, std::nullopt},
      {"empty label", std::nullopt, {""}, std::nullopt},
      {"invalid UTF-8", std::nullopt, {"\xff\xfe"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags any failure with the row name, since one EXPECT_EQ serves every row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve(c.explicitCode, c.labels), c.expected);
  }
}

TEST(RegionCountry, Flag) {
  // Each letter becomes U+1F1E6 plus its offset from A, so U (20) gives U+1F1FA and S (18) gives
  // U+1F1F8; the explicit code is trimmed and uppercased first.
  EXPECT_EQ(RegionCountry::flag(" us ", {}), "\U0001F1FA\U0001F1F8");
  // uk resolves to GB before the flag is built, so the symbols are for G and B, not U and K.
  EXPECT_EQ(RegionCountry::flag("uk", {}), "\U0001F1EC\U0001F1E7");
  EXPECT_EQ(RegionCountry::flag(std::nullopt, {"Hong Kong"}), "\U0001F1ED\U0001F1F0");
  // When nothing resolves, the same fixed symbol comes back for an unknown name and for labels
  // that are all absent.
  EXPECT_EQ(RegionCountry::flag(std::nullopt, {"Atlantis"}), "\U0001F310");
  EXPECT_EQ(RegionCountry::flag(std::nullopt, {std::nullopt, std::nullopt}), "\U0001F310");
}

TEST(RegionCountry, EnglishName) {
  EXPECT_EQ(RegionCountry::englishName("DE"), "Germany");
  EXPECT_EQ(RegionCountry::englishName("GB"), "United Kingdom");
  // A code outside the set, such as QQ, has no name.
  EXPECT_EQ(RegionCountry::englishName("QQ"), std::nullopt);
}

}  // namespace
}  // namespace harbrix
