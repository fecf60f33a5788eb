#pragma once
// Resolves the free-text description of a server (an explicit code, a location, a
// name) to a two-letter ISO region code, from ICU's region list and its "en_US" and
// "ru_RU" region names. The tables are built once, on first use, and never change.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace harbrix {

class RegionCountry {
 public:
  struct Name {
    std::string key;   // normalised, UTF-8
    std::string code;  // upper-case region code

    bool operator==(const Name&) const = default;
  };

  using Labels = std::vector<std::optional<std::string>>;

  RegionCountry() = delete;

  // The two-letter region codes ICU knows, upper case.
  static const std::set<std::string>& codes();

  // Every key with its code: each code, its English and its Russian name, then the
  // aliases; one pair per key (a later one replaces an earlier), longer keys first and
  // equal lengths in ascending order.
  static const std::vector<Name>& names();

  // The explicit code when ICU knows it ("UK" is "GB"), else the first label that
  // equals a key or starts with one followed by a separator (space - , / ( _).
  static std::optional<std::string> resolve(std::optional<std::string_view> explicitCode,
                                            const Labels& labels);

  // The regional-indicator flag of the resolved code, or the globe U+1F310.
  static std::string flag(std::optional<std::string_view> explicitCode, const Labels& labels);

  // The region's name in "en_US", when ICU has one.
  static std::optional<std::string> englishName(std::string_view code);

  // Case- and diacritic-insensitive fold, lower-cased and trimmed of white space.
  static std::string normalize(std::string_view text);
};

}  // namespace harbrix
