#pragma once
// What the filled and outlined buttons share: a semibold label centred on a
// capsule that stretches across its row, sized from the label and a minimum
// height, with the pointing-hand cursor. Subclasses paint the capsule and the
// label in their own colours.

#include <QPainterPath>
#include <QPushButton>
#include <QRectF>

namespace harbrix {

class CapsuleButton : public QPushButton {
  Q_OBJECT

 public:
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  CapsuleButton(const QString& text, int pointSize, int minimumHeight, QWidget* parent);

  // The capsule filling `rect`: its ends are half circles.
  static QPainterPath capsule(const QRectF& rect);
  // The label, centred, in `color`.
  void drawLabel(QPainter& painter, const QColor& color) const;

 private:
  int minimumHeight_;
};

}  // namespace harbrix
