#pragma once
// What the widget tests share: one QApplication per process on the platform
// the test asks for, the bundle's fonts, controls found by accessible name,
// and screenshots written into the build tree.

#include <QApplication>
#include <QByteArray>
#include <QImage>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>
#include <optional>

namespace harbrix::testing {

// Makes the process's QApplication on `platform` ("offscreen", "xcb") on first
// use, with the build bundle's Inter faces registered; later calls return it.
QApplication& ensureApp(const char* platform = "offscreen");

// The first widget under `root` (or `root` itself) whose accessible name is
// `name` and that is a T; nullptr when there is none.
template <typename T = QWidget>
T* findByAccessibleName(QWidget* root, const QString& name) {
  if (auto* self = qobject_cast<T*>(root); self != nullptr && root->accessibleName() == name) {
    return self;
  }
  for (T* child : root->findChildren<T*>()) {
    if (child->accessibleName() == name) return child;
  }
  return nullptr;
}

// Brings `widget` and everything inside it to the state the user would see:
// polished, laid out, and with the work that widgets post to themselves done
// (a child a layout shows a pass later, a scroll area's bars, which follow
// their range a pass later). Only events addressed to these widgets are sent,
// so model work and replies stay where the test left them.
void settle(QWidget& widget);

// Settles `widget`, renders it and writes it to
// <build>/screenshots/<name>.png; the image at device pixel ratio 1 for the
// test to read pixels from.
QImage screenshot(QWidget& widget, const QString& name);

// How many pixels of `area` in `image` are not white: what was painted there
// on a white page.
int paintedPixels(const QImage& image, const QRect& area);

// `widget`'s rectangle in the coordinates of `ancestor` (a screenshot's widget).
QRect rectIn(const QWidget& widget, const QWidget& ancestor);

// A home folder of the test's own for as long as it lives: HOME and
// XDG_CONFIG_HOME (its .config) point into a fresh, empty folder, and are
// put back as they were afterwards.
class ScratchHome {
 public:
  ScratchHome();
  ~ScratchHome();
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  QString path() const { return dir_.path(); }
  // Makes the folder `relative` (and its parents) in the home; its path.
  QString folder(const QString& relative) const;

 private:
  QTemporaryDir dir_;
  std::optional<QByteArray> home_;
  std::optional<QByteArray> configHome_;
};

}  // namespace harbrix::testing
