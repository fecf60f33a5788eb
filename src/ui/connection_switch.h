#pragma once
// The capsule and knob of ConnectionControl: a plain button that draws the
// track, the knob with its shadow, and a spinner over the knob while busy.

#include <QAbstractButton>
#include <QVariantAnimation>

namespace harbrix {

class ActivitySpinner;

class ConnectionSwitch : public QAbstractButton {
  Q_OBJECT

 public:
  static constexpr int kTrackWidth = 156;
  static constexpr int kTrackHeight = 104;
  static constexpr int kKnobDiameter = 92;
  static constexpr int kKnobPadding = 6;
  // Room around the capsule for the knob's shadow.
  static constexpr int kShadowMargin = 12;

  explicit ConnectionSwitch(QWidget* parent = nullptr);

  // `trailing` places the knob at the trailing end; with `animated` it slides
  // there in 0.2 s (ease in and out).
  void setKnob(bool trailing, bool animated);
  void setTrack(const QColor& colour);
  void setBusy(bool busy);

  // The capsule within the widget.
  QRect trackRect() const;
  // The knob as it is drawn now (mid-slide while animating).
  QRectF knobRect() const;
  ActivitySpinner* spinner() const { return spinner_; }
  // The knob's slide; it reports when a slide has finished.
  const QVariantAnimation* slide() const { return &slide_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  void placeSpinner();

  qreal knob_ = 0;  // 0 leading end, 1 trailing end
  QColor track_;
  QVariantAnimation slide_;
  ActivitySpinner* spinner_;
};

}  // namespace harbrix
