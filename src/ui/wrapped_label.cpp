/*
 * Makes a word-wrapping label whose accessible name is its own text. The label shows plain text,
 * so any markup in the text appears as written.
 */
#include "ui/wrapped_label.h"

#include <QLabel>

namespace harbrix {

QLabel* wrappedLabel(const QString& text, const QFont& font, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  label->setWordWrap(true);
  label->setAccessibleName(text);
  return label;
}

}  // namespace harbrix
