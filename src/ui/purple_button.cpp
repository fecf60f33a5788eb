/*
 * Paints the filled capsule; its sizing, capsule shape and label drawing come from CapsuleButton.
 */
#include "ui/purple_button.h"

#include <QPainter>

#include "ui/style.h"

namespace harbrix {

namespace {

constexpr int kPointSize = 15;
constexpr int kMinimumHeight = 44;

}  // namespace

PurpleButton::PurpleButton(const QString& text, QWidget* parent)
    : CapsuleButton(text, kPointSize, kMinimumHeight, parent) {}

void PurpleButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The 0.45 opacity fades fill and label together, while the 0.8 alpha of a pressed button
  // lightens only the fill.
  painter.setOpacity(isEnabled() ? 1.0 : 0.45);
  QColor fill = Style::purple();
  fill.setAlphaF(isDown() ? 0.8 : 1.0);
  painter.fillPath(capsule(rect()), fill);
  drawLabel(painter, Qt::white);
}

}  // namespace harbrix
