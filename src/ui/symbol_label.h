#pragma once
// A label of a symbol image followed by a text, on one line, in one colour.
// With a minimum scale below 1 the font shrinks, down to that share of its
// size, before the text is cut with an ellipsis.

#include <QColor>
#include <QString>

#include "ui/shrinking_line.h"

namespace harbrix {

class SymbolLabel : public ShrinkingLine {
  Q_OBJECT

 public:
  SymbolLabel(const QString& symbol, const QString& text, QWidget* parent = nullptr);

  const QString& symbol() const { return symbol_; }
  void setColour(const QColor& colour);
  const QColor& colour() const { return colour_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QSize contentSize(const QFont& font) const;

  QString symbol_;
  QColor colour_;
};

}  // namespace harbrix
