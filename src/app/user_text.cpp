#include "app/user_text.h"

#include <QString>
#include <QTextBoundaryFinder>

#include "shared/unicode_text.h"

namespace harbrix {

std::string trimmedUserText(std::string_view text) {
  return std::string(unicode::trim(text, unicode::isWhitespaceOrNewline));
}

std::size_t characterCount(std::string_view text) {
  const QString string = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, string);
  std::size_t count = 0;
  while (finder.toNextBoundary() != -1) ++count;
  return count;
}

}  // namespace harbrix
