#pragma once
// "About Harbrix App": the app's standard about panel, a small window of the
// app's window (its transient child, centred over it) that shows the app's
// icon, its name and its version with the build, "Version 0.1.0 (5)", from
// the bundle's info dictionary, above an "OK" button that closes it.

#include <QDialog>

class QLabel;

namespace harbrix {

namespace platform {
class Bundle;
}

class AboutPanel : public QDialog {
  Q_OBJECT

 public:
  AboutPanel(const platform::Bundle& bundle, QWidget* window);

  // The icon's side, in points.
  static constexpr int kIconSide = 64;
};

}  // namespace harbrix
