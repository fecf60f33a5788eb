/*
 * Draws a text-only button that opens its stored URL through QDesktopServices on every click. Its
 * size is exactly the text's advance and line height, and focus shows only as an underline.
 */
#include "ui/link_button.h"

#include <QDesktopServices>
#include <QFontMetrics>
#include <QPainter>

#include "ui/style.h"

namespace harbrix {

LinkButton::LinkButton(const QString& text, QUrl url, QWidget* parent)
    : QAbstractButton(parent), url_(std::move(url)), colour_(Style::purple()) {
  setText(text);
  setAccessibleName(text);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  // A fixed policy keeps layouts from stretching the button past the text size that sizeHint
  // gives.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(this, &QAbstractButton::clicked, this, [this] { QDesktopServices::openUrl(url_); });
}

void LinkButton::setColour(const QColor& colour) {
  colour_ = colour;
  update();
}

QSize LinkButton::sizeHint() const {
  const QFontMetrics metrics(font());
  return QSize(metrics.horizontalAdvance(text()), metrics.height());
}

QSize LinkButton::minimumSizeHint() const {
  return sizeHint();
}

void LinkButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(colour_);
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
  // With focus, the text is drawn a second time, underlined, over the first. This is the only
  // focus cue, since nothing else is painted.
  if (hasFocus()) {
    QFont underlined = font();
    underlined.setUnderline(true);
    painter.setFont(underlined);
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
  }
}

}  // namespace harbrix
