/*
 * Draws one symbol from the symbol table as a clickable button. sizeHint takes each side from the
 * frame, or from the symbol size rounded up where that frame side is zero or less. paintEvent
 * centres a square of the symbol size in the widget and hands it to Symbols::draw in the text
 * colour.
 */
#include "ui/symbol_button.h"

#include <QPainter>
#include <QtMath>

#include "ui/symbols.h"

namespace harbrix {

SymbolButton::SymbolButton(const QString& symbol, qreal size, FontWeight weight, QSize frame,
                           QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol), size_(size), weight_(weight), frame_(frame) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Example: size 17.5 with frame (30, 0) gives 30 x 18, because qCeil(17.5) is 18 and only the
// width comes from the frame.
QSize SymbolButton::sizeHint() const {
  const int side = qCeil(size_);
  return QSize(frame_.width() > 0 ? frame_.width() : side,
               frame_.height() > 0 ? frame_.height() : side);
}

void SymbolButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box(QPointF(0, 0), QSizeF(size_, size_));
  QColor colour = palette().color(QPalette::WindowText);
  // A plain button dims its label while pressed.
  if (isDown()) colour.setAlphaF(0.6);
  // The box stays size_ square however large the frame is, so it is moved to the widget's centre
  // rather than stretched. The stroke follows the weight of the font Style::font builds.
  Symbols::draw(painter, symbol_, box.translated(QRectF(rect()).center() - box.center()), colour,
                Style::font(size_, weight_).weight());
}

}  // namespace harbrix
