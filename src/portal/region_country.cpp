/*
 * Maps free-text place labels and optional explicit codes to ISO region codes, and maps codes to
 * flag emoji and English names. resolve tries the explicit code first and then each label. A label
 * is normalised (accents stripped, case folded, whitespace trimmed) and matched as a prefix
 * against keys built once from ICU's country list, the English and Russian display names, and the
 * alias table. Keys are tried longest first. flag turns the resolved code into regional indicator
 * symbols, or into a globe when nothing resolves.
 */
#include "portal/region_country.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>

namespace harbrix {

namespace {

// Keys taken as written; they are already normalised.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"usa", "US"},
    {"u.s.a.", "US"},
    {"united states of america", "US"},
    {"uk", "GB"},
    {"great britain", "GB"},
    {"england", "GB"},
    {"holland", "NL"},
    {"south korea", "KR"},
    {"czech republic", "CZ"},
    {"turkey", "TR"},
    {"uae", "AE"},
    {"\u0441\u0448\u0430", "US"},  // сша
    {"hongkong", "HK"},
    {"hong kong", "HK"},
    {"hong-kong", "HK"},
    {"\u0433\u043e\u043d\u043a\u043e\u043d\u0433", "HK"},  // гонконг
};

// A key matches only where the label ends right after it or continues with one of these
// characters, so the key "uk" matches "uk (london)" but not "ukraine".
constexpr std::string_view kSeparators = " -,/(_";
// 127397 is 0x1F1E6 minus 0x41, so "US" maps to U+1F1FA U+1F1F8.
constexpr char32_t kRegionalIndicatorOffset = 127397;  // 'A' + offset is U+1F1E6
constexpr std::string_view kGlobe = "\U0001F310";

std::string utf8(const icu::UnicodeString& text) {
  std::string result;
  text.toUTF8String(result);
  return result;
}

// The region's name in the locale, or none when the locale data has no name for it
// (ICU then answers with the code itself).
std::optional<std::string> displayName(std::string_view code, const char* locale) {
  const icu::Locale region("", std::string(code).c_str());
  icu::UnicodeString name;
  region.getDisplayCountry(icu::Locale(locale), name);
  if (name.isBogus() || name.isEmpty()) return std::nullopt;
  std::string result = utf8(name);
  if (result == code) return std::nullopt;
  return result;
}

// Length in user-perceived characters (grapheme clusters).
std::size_t characterCount(icu::BreakIterator& breaks, const std::string& text) {
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  breaks.setText(unicode);
  std::size_t count = 0;
  while (breaks.next() != icu::BreakIterator::DONE) ++count;
  return count;
}

std::set<std::string> buildCodes() {
  std::set<std::string> codes;
  for (const char* const* code = uloc_getISOCountries(); *code != nullptr; ++code) {
    codes.emplace(*code);
  }
  return codes;
}

std::vector<RegionCountry::Name> buildNames() {
  // One code per key: a later layer replaces what an earlier one put under the key.
  std::map<std::string, std::string> byKey;
  const auto add = [&](std::string key, std::string_view code) {
    // Empty keys, from a name that normalises to nothing, are dropped.
    if (!key.empty()) byKey.insert_or_assign(std::move(key), std::string(code));
  };
  for (const std::string& code : RegionCountry::codes()) {
    add(RegionCountry::normalize(code), code);
    if (auto english = displayName(code, "en_US")) add(RegionCountry::normalize(*english), code);
    if (auto russian = displayName(code, "ru_RU")) add(RegionCountry::normalize(*russian), code);
  }
  // Aliases are added last, so they override any generated key with the same text.
  for (const auto& [key, code] : kAliases) add(std::string(key), code);

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::vector<std::pair<std::size_t, RegionCountry::Name>> measured;
  measured.reserve(byKey.size());
  for (auto& [key, code] : byKey) {
    const std::size_t length =
        U_SUCCESS(status)
            ? characterCount(*breaks, key)
            : static_cast<std::size_t>(icu::UnicodeString::fromUTF8(key).countChar32());
    measured.push_back({length, {key, code}});
  }
  // Keys are unique and NFC UTF-8 (byte order is code-point order), so this order is total.
  std::sort(measured.begin(), measured.end(), [](const auto& a, const auto& b) {
    // Longest first, so when a key and a longer key extending it past a separator both match, as
    // "hong" and "hong kong" would, the longer one wins; ties fall back to byte order.
    if (a.first != b.first) return a.first > b.first;
    return a.second.key < b.second.key;
  });
  std::vector<RegionCountry::Name> sorted;
  sorted.reserve(measured.size());
  for (auto& entry : measured) sorted.push_back(std::move(entry.second));
  return sorted;
}

bool matches(std::string_view label, std::string_view key) {
  // Compares bytes, so the label must already be normalised the same way as the keys.
  if (!label.starts_with(key)) return false;
  return label.size() == key.size() ||
         kSeparators.find(label[key.size()]) != std::string_view::npos;
}

icu::UnicodeString trimmed(const icu::UnicodeString& text) {
  int32_t begin = 0;
  int32_t end = text.length();
  while (begin < end && u_isUWhiteSpace(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
  while (end > begin) {
    const int32_t last = text.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(text.char32At(last))) break;
    end = last;
  }
  return icu::UnicodeString(text, begin, end - begin);
}

}  // namespace

const std::set<std::string>& RegionCountry::codes() {
  static const std::set<std::string> codes = buildCodes();
  return codes;
}

const std::vector<RegionCountry::Name>& RegionCountry::names() {
  static const std::vector<Name> names = buildNames();
  return names;
}

std::string RegionCountry::normalize(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // An empty result on any ICU failure matches no key, since add never stores an empty key.
  if (U_FAILURE(status)) return {};
  // Invalid UTF-8 becomes U+FFFD here, so the result is always valid UTF-8.
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString decomposed = nfd->normalize(source, status);
  if (U_FAILURE(status)) return {};
  // Diacritic-insensitive: the accents are the non-spacing marks of the decomposition.
  icu::UnicodeString bare;
  // Example: in "Côte d'Ivoire", NFD splits ô into o plus U+0302, which is dropped, so the result
  // is "cote d'ivoire".
  for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
    const UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
  }
  icu::UnicodeString folded = nfc->normalize(bare, status);
  if (U_FAILURE(status)) return {};
  // Both case steps use no user locale, so the same text gives the same key on every system.
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  folded.toLower(icu::Locale::getRoot());
  return utf8(trimmed(folded));
}

std::optional<std::string> RegionCountry::resolve(std::optional<std::string_view> explicitCode,
                                                  const Labels& labels) {
  if (explicitCode) {
    icu::UnicodeString code = trimmed(icu::UnicodeString::fromUTF8(
        icu::StringPiece(explicitCode->data(), static_cast<int32_t>(explicitCode->size()))));
    // Example: " gb " becomes "GB", and "uk" becomes "UK" and then "GB" through the special case.
    code.toUpper(icu::Locale::getRoot());
    std::string upper = utf8(code);
    if (upper == "UK") return "GB";
    // An explicit code that is not in codes() falls through to the labels rather than failing.
    if (codes().contains(upper)) return upper;
  }
  for (const auto& label : labels) {
    // Labels are tried in order; an absent label is skipped, and the first label with any match
    // decides.
    if (!label) continue;
    const std::string key = normalize(*label);
    for (const Name& name : names()) {
      if (matches(key, name.key)) return name.code;
    }
  }
  return std::nullopt;
}

std::string RegionCountry::flag(std::optional<std::string_view> explicitCode,
                                const Labels& labels) {
  const auto code = resolve(explicitCode, labels);
  if (!code) return std::string(kGlobe);
  const icu::UnicodeString scalars = icu::UnicodeString::fromUTF8(*code);
  icu::UnicodeString flag;
  for (int32_t i = 0; i < scalars.length(); i = scalars.moveIndex32(i, 1)) {
    const char32_t shifted = static_cast<char32_t>(scalars.char32At(i)) + kRegionalIndicatorOffset;
    const bool scalar = shifted <= 0x10FFFF && !(shifted >= 0xD800 && shifted <= 0xDFFF);
    if (scalar) flag.append(static_cast<UChar32>(shifted));
  }
  return utf8(flag);
}

std::optional<std::string> RegionCountry::englishName(std::string_view code) {
  return displayName(code, "en_US");
}

}  // namespace harbrix
