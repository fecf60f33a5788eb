#include "ui/fitting_label.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QtMath>

namespace harbrix {

namespace {

qreal fontSize(const QFont& font) {
  return font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF();
}

}  // namespace

FittingLabel::FittingLabel(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setAccessibleName(text_);
}

void FittingLabel::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  setAccessibleName(text_);
  updateGeometry();
  update();
}

void FittingLabel::setMinimumScaleFactor(qreal factor) {
  minimumScale_ = qBound(0.01, factor, 1.0);
  update();
}

QFont FittingLabel::fittedFont() const {
  // Shrinks in steps of a pixel until the line fits or the floor is reached.
  const int full = qMax(1, qRound(fontSize(font())));
  const int floor = qMax(1, qCeil(full * minimumScale_));
  QFont fitted = font();
  for (int size = full; size >= floor; --size) {
    fitted.setPixelSize(size);
    if (QFontMetricsF(fitted).horizontalAdvance(text_) <= width()) break;
  }
  return fitted;
}

QString FittingLabel::shownText() const {
  return QFontMetricsF(fittedFont()).elidedText(text_, Qt::ElideRight, width());
}

QSize FittingLabel::sizeHint() const {
  const QFontMetricsF metrics(font());
  return QSize(qCeil(metrics.horizontalAdvance(text_)), qCeil(metrics.height()));
}

QSize FittingLabel::minimumSizeHint() const {
  // Narrower than the text is fine: it shrinks, then it is cut.
  return QSize(0, sizeHint().height());
}

void FittingLabel::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) updateGeometry();
  QWidget::changeEvent(event);
}

void FittingLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(fittedFont());
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

}  // namespace harbrix
