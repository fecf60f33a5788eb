#pragma once
// The outlined button: purple semibold text on a white capsule with a faint
// purple outline, stretching across its row, at least 40 high; lighter while
// pressed, faded when disabled.

#include <QPushButton>

namespace harbrix {

class OutlineButton : public QPushButton {
  Q_OBJECT

 public:
  explicit OutlineButton(const QString& text, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace harbrix
