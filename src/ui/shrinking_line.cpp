/*
 * Keeps one line of text and its minimum scale. shrunkFont lets a subclass pick the font size that
 * makes the text fit. setText, setMinimumScaleFactor and font changes all call updateGeometry, so
 * layouts ask again for the size.
 */
#include "ui/shrinking_line.h"

#include <QEvent>
#include <QtMath>

namespace harbrix {

ShrinkingLine::ShrinkingLine(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setAccessibleName(text_);
}

void ShrinkingLine::setText(const QString& text) {
  // Equal text returns early, skipping a relayout and repaint.
  if (text_ == text) return;
  text_ = text;
  setAccessibleName(text_);
  updateGeometry();
  update();
}

void ShrinkingLine::setMinimumScaleFactor(qreal factor) {
  // Clamped: 0 becomes 0.01, 2 becomes 1.
  minimumScale_ = qBound(0.01, factor, 1.0);
  updateGeometry();
  update();
}

void ShrinkingLine::changeEvent(QEvent* event) {
  // A new font changes the text's size, so the layout must ask again.
  if (event->type() == QEvent::FontChange) updateGeometry();
  QWidget::changeEvent(event);
}

qreal ShrinkingLine::fontSize(const QFont& font) {
  return font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF();
}

// Example: full size 18 and scale 0.75 give floor ceil(13.5) = 14; sizes 18 down to 14 are tried,
// and when none fits, 14 is the size left in the font.
QFont ShrinkingLine::shrunkFont(const std::function<qreal(const QFont&)>& widthOf) const {
  // Shrinks in steps of a pixel until the line fits or the floor is reached.
  const int full = qMax(1, qRound(fontSize(font())));
  const int floor = qMax(1, qCeil(full * minimumScale_));
  QFont fitted = font();
  for (int size = full; size >= floor; --size) {
    fitted.setPixelSize(size);
    if (widthOf(fitted) <= width()) break;
  }
  return fitted;
}

}  // namespace harbrix
