/*
 * Turns the tunnel status and the connecting flag into the switch's track colour, knob position,
 * spinner and accessible text, and into the word beneath it. The constructor lays out the switch
 * above the word, and each setState stores both inputs and redraws everything through refresh.
 */
#include "ui/connection_control.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/accessible_value.h"
#include "ui/connection_switch.h"
#include "ui/style.h"

namespace harbrix {

using platform::NEVPNStatus;

namespace {

constexpr int kSpacing = 24;

}  // namespace

// Reduced motion starts on when the desktop turns off general interface effects.
ConnectionControl::ConnectionControl(std::function<void()> action, QWidget* parent)
    : QWidget(parent),
      reduceMotion_(!QApplication::isEffectEnabled(Qt::UI_General)),
      switch_(new ConnectionSwitch(this)),
      word_(new QLabel(this)) {
  // The value first: the accessible interface is made once, on first query.
  setAccessibleValue(switch_, accessibilityValue());
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  // The switch keeps a margin for the knob's shadow below the capsule.
  stack->setSpacing(kSpacing - ConnectionSwitch::kShadowMargin);
  // The switch widget keeps 12 of shadow room below its capsule, so with the spacing of 24 - 12
  // the capsule sits 24 above the word.
  stack->addWidget(switch_, 0, Qt::AlignHCenter);
  stack->addWidget(word_, 0, Qt::AlignHCenter);
  word_->setFont(Style::font(28, FontWeight::bold));
  word_->setAlignment(Qt::AlignCenter);
  // The action is moved into the handler; an empty function makes a click do nothing.
  connect(switch_, &QAbstractButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
  // Draws the initial disconnected state; the control is not visible yet, so the knob is placed
  // without sliding.
  refresh();
}

ConnectionControl::~ConnectionControl() = default;

void ConnectionControl::setState(NEVPNStatus status, bool connecting) {
  status_ = status;
  connecting_ = connecting;
  refresh();
}

bool ConnectionControl::isOn() const {
  return connecting_ || status_ == NEVPNStatus::connected || status_ == NEVPNStatus::connecting ||
         status_ == NEVPNStatus::reasserting;
}

// Reasserting counts as both on and busy; disconnecting is busy but not on, so the knob goes to
// the leading end over an orange track with "Disconnecting…".
bool ConnectionControl::isBusy() const {
  return connecting_ || status_ == NEVPNStatus::connecting || status_ == NEVPNStatus::reasserting ||
         status_ == NEVPNStatus::disconnecting;
}

QColor ConnectionControl::trackColor() const {
  // Connected is checked first, so the track is green even while the connecting flag is still set.
  if (status_ == NEVPNStatus::connected) return Style::green();
  if (isBusy()) return Style::orange();
  return Style::greyTrack();
}

QString ConnectionControl::statusWord() const {
  if (status_ == NEVPNStatus::connected) return QStringLiteral("Online");
  if (!isBusy()) return QStringLiteral("Offline");
  // Disconnecting is the only busy case with its own word; every other busy case reads as
  // connecting.
  if (status_ == NEVPNStatus::disconnecting) return QStringLiteral("Disconnecting…");
  return QStringLiteral("Connecting…");
}

QString ConnectionControl::accessibilityLabel() const {
  return isOn() ? QStringLiteral("Disconnect VPN") : QStringLiteral("Connect VPN");
}

QString ConnectionControl::accessibilityValue() const {
  if (status_ == NEVPNStatus::connected) return QStringLiteral("Online");
  // Every busy state, disconnecting included, reports "Connecting" here.
  if (isBusy()) return QStringLiteral("Connecting");
  return QStringLiteral("Offline");
}

void ConnectionControl::setReduceMotion(bool reduce) {
  // Only stored; it takes effect on the next setState.
  reduceMotion_ = reduce;
}

QAbstractButton* ConnectionControl::switchButton() const {
  return switch_;
}

void ConnectionControl::refresh() {
  switch_->setTrack(trackColor());
  // The knob slides only when motion is allowed and the control is visible; otherwise it jumps.
  switch_->setKnob(isOn(), !reduceMotion_ && isVisible());
  switch_->setBusy(isBusy());
  switch_->setAccessibleName(accessibilityLabel());
  setAccessibleValue(switch_, accessibilityValue());
  word_->setText(statusWord());
}

}  // namespace harbrix
