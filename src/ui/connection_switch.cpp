/*
 * Draws the switch and moves its knob between 0 (leading) and 1 (trailing), either at once or
 * through a slide animation whose every value repositions the spinner and repaints. The knob, the
 * spinner's place and the clickable area are all derived from the track rectangle, which sits
 * centred in the widget inside a margin left for the shadow.
 */
#include "ui/connection_switch.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include "ui/activity_spinner.h"

namespace harbrix {

namespace {

constexpr int kSlideMilliseconds = 200;
// The knob's shadow: black at 0.2, blurred by 8, 3 down.
constexpr qreal kShadowOpacity = 0.2;
constexpr qreal kShadowRadius = 8;
constexpr qreal kShadowOffsetY = 3;

}  // namespace

ConnectionSwitch::ConnectionSwitch(QWidget* parent)
    : QAbstractButton(parent), track_(Qt::gray), spinner_(new ActivitySpinner(this)) {
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  spinner_->hide();
  slide_.setDuration(kSlideMilliseconds);
  slide_.setEasingCurve(QEasingCurve::InOutQuad);
  // Each animation step becomes the knob position, so the spinner follows the knob while it
  // slides.
  connect(&slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    knob_ = value.toReal();
    placeSpinner();
    update();
  });
  placeSpinner();
}

QSize ConnectionSwitch::sizeHint() const {
  // 156 + 24 by 104 + 24, that is 180 x 128.
  return QSize(kTrackWidth + 2 * kShadowMargin, kTrackHeight + 2 * kShadowMargin);
}

QRect ConnectionSwitch::trackRect() const {
  const QSize size = sizeHint();
  // A widget larger than its hint keeps the capsule centred.
  const QPoint origin((width() - size.width()) / 2 + kShadowMargin,
                      (height() - size.height()) / 2 + kShadowMargin);
  return QRect(origin, QSize(kTrackWidth, kTrackHeight));
}

QRectF ConnectionSwitch::knobRect() const {
  const QRect track = trackRect();
  const qreal travel = kTrackWidth - kTrackHeight;
  // The trailing end is on the left when the layout runs right to left.
  const qreal offset = isRightToLeft() ? travel * (1 - knob_) : travel * knob_;
  return QRectF(track.left() + kKnobPadding + offset, track.top() + kKnobPadding, kKnobDiameter,
                kKnobDiameter);
}

void ConnectionSwitch::setKnob(bool trailing, bool animated) {
  const qreal target = trailing ? 1 : 0;
  if (slide_.state() == QAbstractAnimation::Running) {
    // A slide already heading to the same end is left to finish; one heading the other way stops
    // and restarts from where the knob is now.
    if (slide_.endValue().toReal() == target) return;
    slide_.stop();
  }
  // Already at the target: nothing to do.
  if (knob_ == target) return;
  if (!animated) {
    knob_ = target;
    placeSpinner();
    update();
    return;
  }
  slide_.setStartValue(knob_);
  slide_.setEndValue(target);
  slide_.start();
}

void ConnectionSwitch::setTrack(const QColor& colour) {
  if (track_ == colour) return;
  track_ = colour;
  // The spinner takes the track's colour.
  spinner_->setTint(colour);
  update();
}

void ConnectionSwitch::setBusy(bool busy) {
  spinner_->setVisible(busy);
}

void ConnectionSwitch::placeSpinner() {
  const QPointF centre = knobRect().center();
  spinner_->move(qRound(centre.x() - spinner_->width() / 2.0),
                 qRound(centre.y() - spinner_->height() / 2.0));
}

bool ConnectionSwitch::hitButton(const QPoint& pos) const {
  const QRect track = trackRect();
  QPainterPath capsule;
  // Clicks in the shadow margin or outside the rounded ends miss the button.
  capsule.addRoundedRect(track, track.height() / 2.0, track.height() / 2.0);
  return capsule.contains(pos);
}

void ConnectionSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);

  const QRect track = trackRect();
  painter.setBrush(track_);
  painter.drawRoundedRect(track, track.height() / 2.0, track.height() / 2.0);

  const QRectF knob = knobRect();
  const qreal radius = knob.width() / 2;
  const QPointF shadowCentre = knob.center() + QPointF(0, kShadowOffsetY);
  const qreal reach = radius + kShadowRadius;
  // With a radius of 46 the shadow reaches 54: alpha 51 out to about 0.70 of it, 26 at about 0.85
  // (the knob's edge), clear at the rim.
  QRadialGradient shadow(shadowCentre, reach);
  shadow.setColorAt(0, QColor(0, 0, 0, qRound(255 * kShadowOpacity)));
  shadow.setColorAt((radius - kShadowRadius) / reach,
                    QColor(0, 0, 0, qRound(255 * kShadowOpacity)));
  shadow.setColorAt(radius / reach, QColor(0, 0, 0, qRound(255 * kShadowOpacity / 2)));
  shadow.setColorAt(1, QColor(0, 0, 0, 0));
  painter.setBrush(shadow);
  painter.drawEllipse(shadowCentre, reach, reach);

  // The knob is drawn after its shadow, so only the shadow's outer part shows.
  painter.setBrush(Qt::white);
  painter.drawEllipse(knob);
}

}  // namespace harbrix
