/*
 * Draws an eight-spoke busy indicator. An endless animation counts from 0 to 8 every 800 ms, each
 * value change schedules a repaint, and paintEvent reads the current value to choose the brightest
 * spoke. The animation runs only while the widget is shown: it starts in showEvent and stops in
 * hideEvent. Mouse events pass through the widget.
 */
#include "ui/activity_spinner.h"

#include <QPainter>
#include <QtMath>

namespace harbrix {

namespace {

constexpr int kSpokes = 8;
constexpr int kTurnMilliseconds = 800;

}  // namespace

ActivitySpinner::ActivitySpinner(QWidget* parent) : QWidget(parent), tint_(Qt::gray) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(kSmallSide, kSmallSide);
  turn_.setStartValue(0);
  turn_.setEndValue(kSpokes);
  turn_.setDuration(kTurnMilliseconds);
  turn_.setLoopCount(-1);
  connect(&turn_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void ActivitySpinner::setTint(const QColor& tint) {
  if (tint_ == tint) return;
  tint_ = tint;
  update();
}

bool ActivitySpinner::isAnimating() const {
  return turn_.state() == QAbstractAnimation::Running;
}

QSize ActivitySpinner::sizeHint() const {
  return QSize(kSmallSide, kSmallSide);
}

void ActivitySpinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = rect();
  const qreal side = qMin(box.width(), box.height());
  const QPointF centre = box.center();
  const qreal outer = side / 2 - 1;
  const qreal inner = outer * 0.45;
  // The modulo folds the end value 8 back to spoke 0.
  const int lead = turn_.currentValue().toInt() % kSpokes;
  for (int i = 0; i < kSpokes; ++i) {
    // The leading spoke is full strength; the ones behind it fade.
    const int age = (lead - i + kSpokes) % kSpokes;
    QColor colour = tint_;
    colour.setAlphaF(tint_.alphaF() * (1.0 - age * 0.1));
    painter.setPen(QPen(colour, qMax(1.5, side / 9), Qt::SolidLine, Qt::RoundCap));
    // Subtracting 90 degrees puts spoke 0 straight up, because Qt's y axis points down.
    const qreal a = qDegreesToRadians(i * 360.0 / kSpokes - 90);
    const QPointF direction(qCos(a), qSin(a));
    painter.drawLine(centre + direction * inner, centre + direction * outer);
  }
}

void ActivitySpinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  turn_.start();
}

void ActivitySpinner::hideEvent(QHideEvent* event) {
  turn_.stop();
  QWidget::hideEvent(event);
}

}  // namespace harbrix
