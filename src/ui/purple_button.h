#pragma once
// The filled button: white semibold text on a purple capsule that stretches
// across its row, at least 44 high; darker while pressed, faded when disabled.

#include "ui/capsule_button.h"

namespace harbrix {

class PurpleButton : public CapsuleButton {
  Q_OBJECT

 public:
  explicit PurpleButton(const QString& text, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace harbrix
