/*
 * Keeps a menu-bar icon whose presence follows a boolean preference. Its menu opens the window or
 * quits, and a checkable item flips the preference. applyVisibility reads the preference and
 * installs or removes the menu through the host. toggleVisibility writes the flipped value first
 * and then re-applies it, so the stored preference alone decides both the icon and the check mark.
 * templateImage turns an image file into a tinted mask icon at 1x and 2x.
 */
#include "ui/menu_bar_controller.h"

#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPalette>

#include "platform/prefs/preferences.h"

namespace harbrix {

MenuBarController::MenuBarController(std::unique_ptr<MenuBarHosting> host,
                                     std::optional<QIcon> image, platform::Preferences& defaults,
                                     std::function<void()> openWindow, std::function<void()> quit,
                                     QObject* parent)
    : QObject(parent),
      visibilityMenuItem_(new QAction(QStringLiteral("Show in menu bar"), this)),
      menu_(std::make_unique<QMenu>()),
      defaults_(defaults),
      host_(std::move(host)),
      image_(std::move(image)),
      openWindow_(std::move(openWindow)),
      quit_(std::move(quit)) {
  // The registered default is true, so the icon shows until the preference is turned off.
  defaults_.registerDefaults({{QString::fromLatin1(kShowMenuBarIconKey), true}});

  QAction* open = menu_->addAction(QStringLiteral("Open Harbrix App"));
  connect(open, &QAction::triggered, this, &MenuBarController::showWindow);
  menu_->addSeparator();
  QAction* quitItem = menu_->addAction(QStringLiteral("Quit Harbrix App"));
  // Qt::CTRL maps to the Command key on macOS.
  quitItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  // The item only names the key; the application menu's own item owns it.
  quitItem->setShortcutContext(Qt::WidgetShortcut);
  connect(quitItem, &QAction::triggered, this, &MenuBarController::quitApplication);

  visibilityMenuItem_->setCheckable(true);
  // The check mark follows the preference, never the click by itself.
  connect(visibilityMenuItem_, &QAction::triggered, this, &MenuBarController::toggleVisibility);

  // Applies the stored preference once at start: the icon is installed or not, and the check mark
  // is set to match.
  applyVisibility();
}

MenuBarController::~MenuBarController() = default;

bool MenuBarController::preference() const {
  return defaults_.boolValue(QString::fromLatin1(kShowMenuBarIconKey));
}

void MenuBarController::applyVisibility() {
  visibilityMenuItem_->setChecked(preference());
  if (preference()) {
    host_->install(menu_.get(), image_);
  } else {
    host_->uninstall();
  }
}

// Removes the icon whatever the preference says, and leaves the stored value untouched.
void MenuBarController::stop() {
  host_->uninstall();
}

void MenuBarController::showWindow() {
  // An empty callback makes the menu item do nothing.
  if (openWindow_) openWindow_();
}

void MenuBarController::quitApplication() {
  if (quit_) quit_();
}

void MenuBarController::toggleVisibility() {
  // The flipped value is written before applying, so applyVisibility reads the new value.
  defaults_.setBool(QString::fromLatin1(kShowMenuBarIconKey), !preference());
  applyVisibility();
}

std::optional<QIcon> MenuBarController::templateImage(
    const std::optional<std::filesystem::path>& url) {
  if (!url) return std::nullopt;
  QImageReader reader(QString::fromStdString(url->string()));
  const QImage source = reader.read();
  if (source.isNull()) return std::nullopt;

  // A template image carries only its shape: every pixel takes the theme's
  // text colour and keeps its own alpha.
  const QColor ink = QGuiApplication::palette().color(QPalette::WindowText);
  QIcon icon;
  for (qreal ratio : {1.0, 2.0}) {
    // Each ratio gets its own pixel size, the logical side times the ratio, and is later tagged
    // with that ratio so a high-density screen picks the sharper image.
    const int side = qRound(kImageSide * ratio);
    QImage shape = source.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                       .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage tinted(side, side, QImage::Format_ARGB32_Premultiplied);
    tinted.fill(Qt::transparent);
    QPainter painter(&tinted);
    // Scaling that keeps the aspect ratio may leave one side shorter, and the offset centres the
    // shape in the square. Example: side 36 and a 36x24 shape are drawn at x 0, y 6.
    painter.drawImage(QPoint((side - shape.width()) / 2, (side - shape.height()) / 2), shape);
    // SourceIn keeps the alpha already drawn and paints the colour only where the shape has
    // coverage, so transparent pixels stay transparent.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(tinted.rect(), ink);
    painter.end();
    tinted.setDevicePixelRatio(ratio);
    icon.addPixmap(QPixmap::fromImage(tinted));
  }
  // Marking the icon as a mask lets the platform recolour it, as it does for a template image.
  icon.setIsMask(true);
  return icon;
}

}  // namespace harbrix
