/*
 * Paints a symbol followed by one line of text on top of ShrinkingLine. contentSize measures
 * symbol, gap and text for a given font. sizeHint measures with the widget's font and
 * minimumSizeHint with that font scaled by minimumScale. paintEvent asks shrunkFont for a font
 * whose content width fits, then lays out both parts and elides the text.
 */
#include "ui/symbol_label.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QtMath>

#include "ui/symbols.h"

namespace harbrix {

namespace {

// The symbol is as tall as the font's size; the gap is a third of it.
qreal symbolSide(const QFont& font) {
  return ShrinkingLine::fontSize(font);
}
qreal gap(const QFont& font) {
  // Example: a 15-pixel font gives a 15-pixel symbol and a 5-pixel gap before the text.
  return symbolSide(font) / 3;
}

QFont scaled(const QFont& font, qreal factor) {
  QFont result = font;
  // The result is rounded and kept at 1 or more, because a pixel size must be positive. For
  // example, 15 at factor 0.8 gives 12.
  result.setPixelSize(qMax(1, qRound(symbolSide(font) * factor)));
  return result;
}

}  // namespace

SymbolLabel::SymbolLabel(const QString& symbol, const QString& text, QWidget* parent)
    : ShrinkingLine(text, parent),
      symbol_(symbol),
      colour_(palette().color(QPalette::WindowText)) {}

void SymbolLabel::setColour(const QColor& colour) {
  colour_ = colour;
  update();
}

QSize SymbolLabel::contentSize(const QFont& font) const {
  const QFontMetricsF metrics(font);
  const qreal width = symbolSide(font) + gap(font) + metrics.horizontalAdvance(text());
  const qreal height = qMax(symbolSide(font), metrics.height());
  return QSize(qCeil(width), qCeil(height));
}

QSize SymbolLabel::sizeHint() const {
  return contentSize(font());
}

QSize SymbolLabel::minimumSizeHint() const {
  // The width comes from the smallest allowed font and the height from the full font, so the
  // minimum keeps the unshrunk line height.
  return QSize(contentSize(scaled(font(), minimumScale())).width(), sizeHint().height());
}

void SymbolLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QFont font = shrunkFont([this](const QFont& font) { return contentSize(font).width(); });
  const qreal side = symbolSide(font);
  const qreal textLeft = side + gap(font);
  const QRectF line = rect();
  const QRectF symbolBox(line.left(), line.center().y() - side / 2, side, side);
  // Clamped at zero so that a widget narrower than symbol plus gap gets an empty text box rather
  // than a negative width.
  const QRectF textBox(line.left() + textLeft, line.top(), qMax(0.0, line.width() - textLeft),
                       line.height());
  Symbols::draw(painter, symbol_, symbolBox, colour_, font.weight());
  painter.setFont(font);
  painter.setPen(colour_);
  const QString shown = QFontMetricsF(font).elidedText(text(), Qt::ElideRight, textBox.width());
  painter.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft, shown);
}

}  // namespace harbrix
