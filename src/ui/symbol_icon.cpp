/*
 * Shows one symbol from the symbol table in a widget fixed at side x side, in a set colour and
 * stroke weight. setSymbol swaps the drawn symbol and schedules a repaint.
 */
#include "ui/symbol_icon.h"

#include <QPainter>

#include "ui/symbols.h"

namespace harbrix {

SymbolIcon::SymbolIcon(const QString& symbol, int side, const QColor& colour, int weight,
                       QWidget* parent)
    : QWidget(parent), symbol_(symbol), side_(side), colour_(colour), weight_(weight) {
  setFixedSize(side, side);
}

void SymbolIcon::setSymbol(const QString& symbol) {
  symbol_ = symbol;
  // Without this call the old symbol stays on screen until something else repaints the widget.
  update();
}

void SymbolIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box(QPointF(0, 0), QSizeF(side_, side_));
  Symbols::draw(painter, symbol_, box.translated(QRectF(rect()).center() - box.center()), colour_,
                weight_);
}

}  // namespace harbrix
