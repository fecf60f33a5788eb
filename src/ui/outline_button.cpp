#include "ui/outline_button.h"

#include <QPainter>

#include "ui/style.h"

namespace harbrix {

namespace {

constexpr int kPointSize = 14;
constexpr int kMinimumHeight = 40;
constexpr qreal kOutlineOpacity = 0.35;

}  // namespace

OutlineButton::OutlineButton(const QString& text, QWidget* parent)
    : CapsuleButton(text, kPointSize, kMinimumHeight, parent) {}

void OutlineButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Pressed and disabled fades multiply, as they do when stacked.
  painter.setOpacity((isDown() ? 0.65 : 1.0) * (isEnabled() ? 1.0 : 0.45));
  // The 1-pixel outline is centred on the capsule's edge, half inside.
  const QRectF edge = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.fillPath(capsule(rect()), Qt::white);
  QColor outline = Style::purple();
  outline.setAlphaF(kOutlineOpacity);
  QPen pen(outline, 1);
  pen.setMiterLimit(10);
  painter.strokePath(capsule(edge), pen);
  drawLabel(painter, Style::purple());
}

}  // namespace harbrix
