#pragma once
// One line of text that, when its room is too narrow, first shrinks its font
// (down to a share of its size) and only then is cut with an ellipsis.

#include <QString>

#include "ui/shrinking_line.h"

namespace harbrix {

class FittingLabel : public ShrinkingLine {
  Q_OBJECT

 public:
  explicit FittingLabel(const QString& text = {}, QWidget* parent = nullptr);

  // The font the text is drawn in at the current width, and the text shown
  // (elided when even that font does not fit).
  QFont fittedFont() const;
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace harbrix
