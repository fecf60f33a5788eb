/*
 * Shows the app menu in the system tray. install builds a single QSystemTrayIcon for the menu,
 * showing the given image or, without one, a picture of the title drawn by titleIcon. uninstall
 * hides and deletes that item and clears the title.
 */
#include "ui/system_menu_bar_host.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QSystemTrayIcon>

#include "ui/style.h"

namespace harbrix {

SystemMenuBarHost::SystemMenuBarHost() = default;

SystemMenuBarHost::~SystemMenuBarHost() = default;

void SystemMenuBarHost::install(QMenu* menu, const std::optional<QIcon>& image) {
  // A second install while an item is shown does nothing, even when it brings another menu or
  // image.
  if (item_) return;
  auto item = std::make_unique<QSystemTrayIcon>();
  item->setContextMenu(menu);
  // A click opens the menu too, not only the context click.
  QObject::connect(item.get(), &QSystemTrayIcon::activated, menu,
                   [menu](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) menu->popup(QCursor::pos());
                   });
  title_ = image ? QString() : QStringLiteral("HRX");
  item->setIcon(image ? *image : titleIcon(title_));
  item->setToolTip(QStringLiteral("Harbrix App — Open app menu"));
  item->show();
  item_ = std::move(item);
}

void SystemMenuBarHost::uninstall() {
  if (!item_) return;
  item_->hide();
  item_.reset();
  title_.clear();
}

QIcon SystemMenuBarHost::titleIcon(const QString& title) {
  QIcon icon;
  for (qreal ratio : {1.0, 2.0}) {
    // The title is drawn at device ratios 1 and 2, so the icon holds both a 20-pixel and a
    // 40-pixel picture.
    QPixmap picture(qRound(kSide * ratio), qRound(kSide * ratio));
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Three letters in a 20-pixel slot: the largest bold size that fits.
    QFont font = Style::font(kSide, FontWeight::bold);
    // Counts down from 20 until the title's width fits in 20 pixels. If no size fits, the loop
    // stops with the font at size 5.
    for (int size = kSide; size > 4; --size) {
      font.setPixelSize(size);
      if (QFontMetrics(font).horizontalAdvance(title) <= kSide) break;
    }
    painter.setFont(font);
    painter.setPen(QApplication::palette().color(QPalette::WindowText));
    painter.drawText(QRect(0, 0, kSide, kSide), Qt::AlignCenter, title);
    // Painting is ended before the picture is handed to the icon.
    painter.end();
    icon.addPixmap(picture);
  }
  return icon;
}

}  // namespace harbrix
