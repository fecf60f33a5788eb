#pragma once
// The filled button: white semibold text on a purple capsule that stretches
// across its row, at least 44 high; darker while pressed, faded when disabled.

#include <QPushButton>

namespace harbrix {

class PurpleButton : public QPushButton {
  Q_OBJECT

 public:
  explicit PurpleButton(const QString& text, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace harbrix
