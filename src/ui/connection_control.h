#pragma once
// The home page's large connect switch with its status word. It keeps no
// state of its own: the page hands it the tunnel's status and the model's
// `connecting` flag on every change, and it redraws from them.
//
//   on    connecting, or the status is connecting, connected or reasserting
//   busy  connecting, or the status is connecting, reasserting or disconnecting
//
// The track is green while connected, orange while busy, grey otherwise; the
// knob sits at the trailing end while on; a spinner turns over the knob while
// busy.

#include <QColor>
#include <QString>
#include <QWidget>
#include <functional>

#include "platform/netext/ne_vpn_status.h"

class QAbstractButton;
class QLabel;

namespace harbrix {

class ConnectionSwitch;

class ConnectionControl : public QWidget {
  Q_OBJECT

 public:
  // `action` runs when the switch is clicked (the page passes the VPN toggle).
  explicit ConnectionControl(std::function<void()> action, QWidget* parent = nullptr);
  ~ConnectionControl() override;

  void setState(platform::NEVPNStatus status, bool connecting);

  bool isOn() const;
  bool isBusy() const;
  QColor trackColor() const;
  QString statusWord() const;
  QString accessibilityLabel() const;
  QString accessibilityValue() const;

  // With reduced motion the knob jumps instead of sliding. It starts from the
  // desktop's setting for interface effects.
  void setReduceMotion(bool reduce);
  bool reduceMotion() const { return reduceMotion_; }

  QAbstractButton* switchButton() const;

 private:
  void refresh();

  platform::NEVPNStatus status_ = platform::NEVPNStatus::disconnected;
  bool connecting_ = false;
  bool reduceMotion_ = false;
  ConnectionSwitch* switch_;
  QLabel* word_;
};

}  // namespace harbrix
