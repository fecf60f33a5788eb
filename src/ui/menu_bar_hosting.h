#pragma once
// Where the app's status item lives. The menu-bar controller reaches the
// desktop's tray only through this seam, so tests can stand a fake in for it.

#include <QIcon>
#include <optional>

class QMenu;

namespace harbrix {

class MenuBarHosting {
 public:
  virtual ~MenuBarHosting() = default;

  // Shows a status item with `menu` and `image` (without an image the item
  // shows a text title). A second install while one is shown changes nothing.
  virtual void install(QMenu* menu, const std::optional<QIcon>& image) = 0;
  // Removes the status item, if one is shown.
  virtual void uninstall() = 0;
};

}  // namespace harbrix
