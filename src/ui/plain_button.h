#pragma once
// A button without chrome: its label is whatever its layout holds, and the
// whole rectangle answers to clicks (the label's widgets let the mouse through
// to it). Space, Return and Enter click it. When it gains focus from the
// keyboard it shows that with a faint card behind the label; a click or an
// opening list that focuses it leaves it plain.

#include <QAbstractButton>

namespace harbrix {

class PlainButton : public QAbstractButton {
  Q_OBJECT

 public:
  explicit PlainButton(QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // Whether the focus card is drawn (focus came from the keyboard).
  bool showsFocus() const { return showFocus_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void childEvent(QChildEvent* event) override;

 private:
  bool showFocus_ = false;
};

}  // namespace harbrix
