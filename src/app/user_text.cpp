/*
 * Trims typed text and counts grapheme clusters with the ICU root-locale character break iterator.
 * If that iterator cannot be created, it counts code points instead.
 */
#include "app/user_text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "shared/unicode_text.h"

namespace harbrix {

std::string trimmedUserText(std::string_view text) {
  return std::string(unicode::trim(text, unicode::isWhitespaceOrNewline));
}

std::size_t characterCount(std::string_view text) {
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without the break rules, scalars are the closest count.
  if (U_FAILURE(status) || !breaks) return static_cast<std::size_t>(unicode.countChar32());
  breaks->setText(unicode);
  // Each boundary after the start ends one cluster, so an empty text counts 0 and "e" plus a
  // combining accent counts 1.
  std::size_t count = 0;
  while (breaks->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

}  // namespace harbrix
