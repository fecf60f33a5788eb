#pragma once
// The outlined button: purple semibold text on a white capsule with a faint
// purple outline, stretching across its row, at least 40 high; lighter while
// pressed, faded when disabled.

#include "ui/capsule_button.h"

namespace harbrix {

class OutlineButton : public CapsuleButton {
  Q_OBJECT

 public:
  explicit OutlineButton(const QString& text, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace harbrix
