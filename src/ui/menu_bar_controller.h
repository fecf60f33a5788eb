#pragma once
// The app's optional status item with its menu ("Open Harbrix App", a
// separator, "Quit Harbrix App") and the checkable "Show in menu bar" item
// that the application menu carries. Whether the status item is shown is the
// preference "show-menu-bar-icon-v1", registered true: the registered default
// applies until the user toggles the item, which writes the value.
//
// Status item: absent -> shown (install, when the preference is true at
// creation or after toggling it on) -> absent (uninstall, when toggled off,
// and through stop() at termination).

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "ui/menu_bar_hosting.h"

namespace harbrix {

namespace platform {
class Preferences;
}

class MenuBarController : public QObject {
  Q_OBJECT

 public:
  static constexpr char kShowMenuBarIconKey[] = "show-menu-bar-icon-v1";
  static constexpr int kImageSide = 20;

  // `openWindow` shows the app's window; `quit` ends the app. Shows the status
  // item at once unless the user switched it off earlier.
  MenuBarController(std::unique_ptr<MenuBarHosting> host, std::optional<QIcon> image,
                    platform::Preferences& defaults, std::function<void()> openWindow,
                    std::function<void()> quit, QObject* parent = nullptr);
  ~MenuBarController() override;

  // The checkable "Show in menu bar" item, for the application menu.
  QAction* visibilityMenuItem() const { return visibilityMenuItem_; }
  // The status item's menu.
  QMenu* menu() const { return menu_.get(); }

  // Makes the check mark and the status item match the preference.
  void applyVisibility();
  // Removes the status item (at termination).
  void stop();

  // The menu actions.
  void showWindow();
  void quitApplication();
  void toggleVisibility();

  // The image at `url`, 20 x 20, drawn as a template for the tray's theme: its
  // shape in the theme's text colour. None without a URL or readable image.
  static std::optional<QIcon> templateImage(const std::optional<std::filesystem::path>& url);

 private:
  bool preference() const;

  QAction* visibilityMenuItem_;
  std::unique_ptr<QMenu> menu_;
  platform::Preferences& defaults_;
  std::unique_ptr<MenuBarHosting> host_;
  std::optional<QIcon> image_;
  std::function<void()> openWindow_;
  std::function<void()> quit_;
};

}  // namespace harbrix
