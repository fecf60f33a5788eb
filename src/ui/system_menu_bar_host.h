#pragma once
// The status item in the desktop's system tray (QSystemTrayIcon). A tray slot
// always shows a picture, so without an image the text title "HRX" is drawn
// into one.

#include <QString>
#include <memory>

#include "ui/menu_bar_hosting.h"

class QSystemTrayIcon;

namespace harbrix {

class SystemMenuBarHost : public MenuBarHosting {
 public:
  static constexpr int kSide = 20;

  SystemMenuBarHost();
  ~SystemMenuBarHost() override;

  void install(QMenu* menu, const std::optional<QIcon>& image) override;
  void uninstall() override;

  // The shown item; null while nothing is shown.
  QSystemTrayIcon* item() const { return item_.get(); }
  // "HRX" when the shown item has no image, "" when it has one.
  const QString& title() const { return title_; }

  // The title as a picture in the tray's text colour.
  static QIcon titleIcon(const QString& title);

 private:
  std::unique_ptr<QSystemTrayIcon> item_;
  QString title_;
};

}  // namespace harbrix
