#pragma once
// A plain button that shows one symbol image in a fixed frame, in the text
// colour around it: the root view's home and menu buttons.

#include <QAbstractButton>
#include <QString>

#include "ui/style.h"

namespace harbrix {

class SymbolButton : public QAbstractButton {
  Q_OBJECT

 public:
  // The symbol is drawn as tall as a font of `size` at `weight`, centred in a
  // `frame`; an empty frame dimension follows the symbol.
  SymbolButton(const QString& symbol, qreal size, FontWeight weight, QSize frame,
               QWidget* parent = nullptr);

  const QString& symbol() const { return symbol_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString symbol_;
  qreal size_;
  FontWeight weight_;
  QSize frame_;
};

}  // namespace harbrix
