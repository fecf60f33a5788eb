#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QMenu>
#include <QPalette>
#include <QRegularExpression>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <filesystem>
#include <memory>

#include "platform/bundle/bundle.h"
#include "platform/prefs/preferences.h"
#include "ui/menu_bar_controller.h"
#include "ui/system_menu_bar_host.h"
#include "ui_test_support.h"
#include "x_server.h"

namespace harbrix {
namespace {

using testing::XServer;

// Qt's window for a status item in an XEmbed tray.
QWidget* trayWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == "QSystemTrayIconSys") return widget;
  }
  return nullptr;
}

// The X server and the tray host, with the application on that server; why
// not, when they cannot start.
std::string startTray() {
  XServer& x = XServer::shared();
  if (!x.failure().empty()) return x.failure();
  if (std::string failure = x.startTrayHost(); !failure.empty()) return failure;
  qputenv("DISPLAY", QByteArray::fromStdString(x.display()));
  // Without a session bus Qt docks the item by XEmbed, into the tray host.
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  testing::ensureApp("xcb");
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return "Qt sees no system tray on " + x.display();
  return {};
}

// Waits until the tray host has taken the item's window into its panel and
// shown it there.
bool waitUntilDocked(QWidget* window) {
  XServer& x = XServer::shared();
  xcb_connection_t* connection = x.connection();
  const xcb_window_t id = static_cast<xcb_window_t>(window->winId());
  QCoreApplication::processEvents();
  QGuiApplication::sync();
  // Watch the window first, then read its state: no change can slip between.
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection, id, XCB_CW_EVENT_MASK, &mask);
  bool docked = x.parentOf(id) != x.root();
  auto attributes = std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)>(
      xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, id),
                                      nullptr),
      &std::free);
  bool mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  if (docked && mapped) return true;
  return x.waitForEvent([&](xcb_generic_event_t* event) {
    switch (event->response_type & 0x7f) {
      case XCB_REPARENT_NOTIFY: {
        auto* reparent = reinterpret_cast<xcb_reparent_notify_event_t*>(event);
        if (reparent->window == id) docked = reparent->parent != x.root();
        break;
      }
      case XCB_MAP_NOTIFY:
        if (reinterpret_cast<xcb_map_notify_event_t*>(event)->window == id) mapped = true;
        break;
      case XCB_UNMAP_NOTIFY:
        if (reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == id) mapped = false;
        break;
      default:
        break;
    }
    return docked && mapped;
  });
}

// Waits for the docked item to be painted, then writes the panel's corner of
// the screen.
void screenshotTray(QWidget* window, const QString& name) {
  class PaintSeen : public QObject {
   public:
    explicit PaintSeen(QEventLoop& loop) : loop_(loop) {}
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) QTimer::singleShot(0, &loop_, &QEventLoop::quit);
      return false;
    }

   private:
    QEventLoop& loop_;
  };
  QEventLoop loop;
  PaintSeen seen(loop);
  window->installEventFilter(&seen);
  window->update();
  // Only a bound for a failure: the paint that was asked for ends the wait.
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  loop.exec();
  window->removeEventFilter(&seen);
  QGuiApplication::sync();
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect corner(screen->geometry().width() - 160, 0, 160, 32);
  QDir().mkpath(HARBRIX_SCREENSHOT_DIR);
  screen->grabWindow(0, corner.x(), corner.y(), corner.width(), corner.height())
      .save(QStringLiteral(HARBRIX_SCREENSHOT_DIR "/") + name + ".png");
  window->grab().save(QStringLiteral(HARBRIX_SCREENSHOT_DIR "/") + name + "-item.png");
}

TEST(SystemMenuBarHost, DocksTheItemInTheTrayAndTheToggleRemovesAndRestoresIt) {
  if (std::string why = startTray(); !why.empty()) GTEST_SKIP() << why;
  QTemporaryDir dir;
  const QString prefsFile = dir.filePath("preferences.conf");
  int opened = 0;
  {
    platform::Preferences prefs(prefsFile);
    auto host = std::make_unique<SystemMenuBarHost>();
    SystemMenuBarHost* system = host.get();
    MenuBarController controller(
        std::move(host), std::nullopt, prefs, [&] { ++opened; }, [] {});
    ASSERT_NE(system->item(), nullptr);
    EXPECT_TRUE(system->item()->isVisible());
    EXPECT_EQ(system->title(), "HRX");
    EXPECT_EQ(system->item()->toolTip(), "Harbrix App — Open app menu");
    EXPECT_EQ(system->item()->contextMenu(), controller.menu());
    QWidget* window = trayWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(waitUntilDocked(window));
    screenshotTray(window, "tray-title");

    // A second install changes nothing.
    QSystemTrayIcon* first = system->item();
    system->install(controller.menu(), QIcon());
    EXPECT_EQ(system->item(), first);

    controller.toggleVisibility();
    EXPECT_EQ(system->item(), nullptr);
    EXPECT_EQ(trayWindow(), nullptr);
  }
  {
    // A new controller with the item switched off shows none ...
    platform::Preferences prefs(prefsFile);
    auto host = std::make_unique<SystemMenuBarHost>();
    SystemMenuBarHost* system = host.get();
    MenuBarController controller(
        std::move(host), std::nullopt, prefs, [] {}, [] {});
    EXPECT_EQ(system->item(), nullptr);
    EXPECT_EQ(trayWindow(), nullptr);
    EXPECT_FALSE(controller.visibilityMenuItem()->isChecked());

    // ... until it is switched on again.
    controller.visibilityMenuItem()->trigger();
    ASSERT_NE(system->item(), nullptr);
    QWidget* window = trayWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(waitUntilDocked(window));
    controller.stop();
    EXPECT_EQ(system->item(), nullptr);
    EXPECT_EQ(trayWindow(), nullptr);
  }
}

// The app's own template from the build's bundle, in the tray theme's text
// colour instead of the title.
TEST(SystemMenuBarHost, ShowsTheBundlesTemplateImageWithoutTitle) {
  if (std::string why = startTray(); !why.empty()) GTEST_SKIP() << why;
  const platform::Bundle bundle{std::filesystem::path(HARBRIX_BUILD_BUNDLE)};
  const auto image =
      MenuBarController::templateImage(bundle.urlForResource("MenuBarTemplate", "png"));
  ASSERT_TRUE(image) << "the build's bundle has no readable MenuBarTemplate.png";

  // The shape in the text colour, only its coverage varying at its edges;
  // a shape that fills part of the slot, with the waves open inside it.
  const QColor ink = QGuiApplication::palette().color(QPalette::WindowText);
  const QImage shape = image->pixmap(20, 20).toImage().convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(shape.size(), QSize(20, 20));
  int solid = 0;
  for (int y = 0; y < shape.height(); ++y) {
    for (int x = 0; x < shape.width(); ++x) {
      const QColor pixel = shape.pixelColor(x, y);
      if (pixel.alpha() == 255) {
        EXPECT_EQ(pixel.rgb(), ink.rgb()) << x << "," << y;
      }
      if (pixel.alpha() >= 160) ++solid;
    }
  }
  EXPECT_GT(solid, 20 * 20 / 4);
  EXPECT_LT(solid, 20 * 20 * 3 / 4);
  auto column = [&](int x) {
    QString alphas;
    for (int y = 0; y < shape.height(); ++y) {
      alphas += shape.pixelColor(x, y).alpha() >= 160 ? 'x' : '.';
    }
    return alphas;
  };
  // Down the middle: shield, a wave's gap, shield, the other wave's gap, shield.
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral("^\\.*x+\\.+x+\\.+x+\\.*$")).match(column(10)).hasMatch())
      << column(10).toStdString();

  SystemMenuBarHost host;
  QMenu menu;
  host.install(&menu, image);
  ASSERT_NE(host.item(), nullptr);
  EXPECT_EQ(host.title(), "");
  EXPECT_EQ(host.item()->icon().pixmap(20, 20).toImage(), image->pixmap(20, 20).toImage());
  QWidget* window = trayWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(waitUntilDocked(window));
  screenshotTray(window, "tray-image");
  host.uninstall();
  EXPECT_EQ(host.item(), nullptr);
  host.uninstall();  // nothing shown: nothing to do
}

}  // namespace
}  // namespace harbrix
