/*
 * Gives the capsule buttons their font, stretch and cursor, their size from the label, and helpers
 * that subclasses paint with.
 */
#include "ui/capsule_button.h"

#include <QPainter>

#include "ui/style.h"

namespace harbrix {

namespace {

// Room beside the label so that a short text still reads as a button.
constexpr int kLabelMargin = 16;

}  // namespace

CapsuleButton::CapsuleButton(const QString& text, int pointSize, int minimumHeight, QWidget* parent)
    : QPushButton(text, parent), minimumHeight_(minimumHeight) {
  setFont(Style::font(pointSize, FontWeight::semibold));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
}

QSize CapsuleButton::sizeHint() const {
  const QFontMetrics metrics = fontMetrics();
  // A label 80 wide gives a hint 112 wide; the height is the larger of the minimum height and the
  // font's line height.
  return QSize(metrics.horizontalAdvance(text()) + 2 * kLabelMargin,
               qMax(minimumHeight_, metrics.height()));
}

QSize CapsuleButton::minimumSizeHint() const {
  // The minimum equals the hint, so a layout never squeezes the button below its label and
  // margins.
  return sizeHint();
}

QPainterPath CapsuleButton::capsule(const QRectF& rect) {
  QPainterPath path;
  // A radius of half the shorter side makes the ends half circles; a 200 x 44 rect gets 22.
  const qreal radius = qMin(rect.width(), rect.height()) / 2;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

void CapsuleButton::drawLabel(QPainter& painter, const QColor& color) const {
  painter.setPen(color);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text());
}

}  // namespace harbrix
