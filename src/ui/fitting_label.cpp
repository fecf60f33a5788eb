/*
 * Draws one line of text in the font that ShrinkingLine's shrunkFont derives from a width measure
 * of the text, then elides at the right whatever still overflows the widget's width. The size
 * hints use the unshrunk font, while the minimum width is zero so layouts may squeeze it.
 */
#include "ui/fitting_label.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QtMath>

namespace harbrix {

FittingLabel::FittingLabel(const QString& text, QWidget* parent) : ShrinkingLine(text, parent) {}

QFont FittingLabel::fittedFont() const {
  return shrunkFont(
      [this](const QFont& font) { return QFontMetricsF(font).horizontalAdvance(text()); });
}

QString FittingLabel::shownText() const {
  return QFontMetricsF(fittedFont()).elidedText(text(), Qt::ElideRight, width());
}

QSize FittingLabel::sizeHint() const {
  const QFontMetricsF metrics(font());
  return QSize(qCeil(metrics.horizontalAdvance(text())), qCeil(metrics.height()));
}

QSize FittingLabel::minimumSizeHint() const {
  // Narrower than the text is fine: it shrinks, then it is cut.
  return QSize(0, sizeHint().height());
}

void FittingLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(fittedFont());
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

}  // namespace harbrix
