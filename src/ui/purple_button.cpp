#include "ui/purple_button.h"

#include <QPainter>

#include "ui/capsule_button_metrics.h"
#include "ui/style.h"

namespace harbrix {

namespace {

constexpr int kMinimumHeight = 44;

}  // namespace

PurpleButton::PurpleButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setFont(Style::font(15, FontWeight::semibold));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
}

QSize PurpleButton::sizeHint() const {
  return capsule_button::sizeFor(fontMetrics(), text(), kMinimumHeight);
}

QSize PurpleButton::minimumSizeHint() const {
  return sizeHint();
}

void PurpleButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(isEnabled() ? 1.0 : 0.45);
  QColor fill = Style::purple();
  fill.setAlphaF(isDown() ? 0.8 : 1.0);
  painter.fillPath(capsule_button::capsule(rect()), fill);
  painter.setPen(Qt::white);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text());
}

}  // namespace harbrix
