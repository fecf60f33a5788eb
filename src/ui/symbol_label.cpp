#include "ui/symbol_label.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QtMath>

#include "ui/symbols.h"

namespace harbrix {

namespace {

// The symbol is as tall as the font's size; the gap is a third of it.
qreal symbolSide(const QFont& font) {
  return font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF();
}
qreal gap(const QFont& font) {
  return symbolSide(font) / 3;
}

QFont scaled(const QFont& font, qreal factor) {
  QFont result = font;
  result.setPixelSize(qMax(1, qRound(symbolSide(font) * factor)));
  return result;
}

}  // namespace

SymbolLabel::SymbolLabel(const QString& symbol, const QString& text, QWidget* parent)
    : QWidget(parent),
      symbol_(symbol),
      text_(text),
      colour_(palette().color(QPalette::WindowText)) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setAccessibleName(text_);
}

void SymbolLabel::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  setAccessibleName(text_);
  updateGeometry();
  update();
}

void SymbolLabel::setColour(const QColor& colour) {
  colour_ = colour;
  update();
}

void SymbolLabel::setMinimumScaleFactor(qreal factor) {
  minimumScale_ = qBound(0.01, factor, 1.0);
  updateGeometry();
}

QSize SymbolLabel::contentSize(const QFont& font) const {
  const QFontMetricsF metrics(font);
  const qreal width = symbolSide(font) + gap(font) + metrics.horizontalAdvance(text_);
  const qreal height = qMax(symbolSide(font), metrics.height());
  return QSize(qCeil(width), qCeil(height));
}

QSize SymbolLabel::sizeHint() const {
  return contentSize(font());
}

QSize SymbolLabel::minimumSizeHint() const {
  return QSize(contentSize(scaled(font(), minimumScale_)).width(), sizeHint().height());
}

void SymbolLabel::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) updateGeometry();
  QWidget::changeEvent(event);
}

void SymbolLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Shrink in steps of a pixel until the line fits or the floor is reached.
  QFont font = this->font();
  const int full = qRound(symbolSide(font));
  const int floor = qMax(1, qCeil(full * minimumScale_));
  for (int size = full; size >= floor; --size) {
    font = scaled(this->font(), qreal(size) / full);
    if (contentSize(font).width() <= width()) break;
  }
  const qreal side = symbolSide(font);
  const qreal textLeft = side + gap(font);
  const QRectF line = rect();
  const QRectF symbolBox(line.left(), line.center().y() - side / 2, side, side);
  const QRectF textBox(line.left() + textLeft, line.top(), qMax(0.0, line.width() - textLeft),
                       line.height());
  Symbols::draw(painter, symbol_, symbolBox, colour_, font.weight());
  painter.setFont(font);
  painter.setPen(colour_);
  const QString shown = QFontMetricsF(font).elidedText(text_, Qt::ElideRight, textBox.width());
  painter.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft, shown);
}

}  // namespace harbrix
