/*
 * Drives MenuBarController against a fake host that logs its install and uninstall calls, with
 * preferences kept in a temporary INI file. Each Launch is one app start, so successive Launch
 * objects on the same file show what the stored show-icon choice does across launches. The tests
 * cover the registered default, the toggle and stop, the menu's items and callbacks, and the
 * loading of the template image.
 */
#include "ui/menu_bar_controller.h"

#include <gtest/gtest.h>

#include <QMenu>
#include <QPainter>
#include <QSettings>
#include <QTemporaryDir>
#include <vector>

#include "platform/prefs/preferences.h"
#include "ui_test_support.h"

namespace harbrix {
namespace {

// Records what the controller asks of the status bar.
class FakeMenuBarHost : public MenuBarHosting {
 public:
  // Kept outside the host, which is handed to the controller, so that the test can still read what
  // happened: the calls in order, the last menu installed, whether an icon came with it, and
  // whether the item is now shown.
  struct Log {
    std::vector<std::string> calls;
    QMenu* menu = nullptr;
    bool image = false;
    bool shown = false;
  };
  explicit FakeMenuBarHost(Log& log) : log_(log) {}
  void install(QMenu* menu, const std::optional<QIcon>& image) override {
    log_.calls.push_back("install");
    log_.menu = menu;
    log_.image = image.has_value();
    log_.shown = true;
  }
  void uninstall() override {
    log_.calls.push_back("uninstall");
    log_.shown = false;
  }

 private:
  Log& log_;
};

// Members are built in declaration order, so the log, the preferences and both counters exist
// before the controller, whose constructor already installs or uninstalls the item.
struct Launch {
  Launch(const QString& prefsFile, std::optional<QIcon> image = std::nullopt)
      : prefs(prefsFile),
        controller(
            std::make_unique<FakeMenuBarHost>(log), std::move(image), prefs, [this] { ++opened; },
            [this] { ++quits; }) {}
  FakeMenuBarHost::Log log;
  platform::Preferences prefs;
  int opened = 0;
  int quits = 0;
  MenuBarController controller;
};

// What the file holds for the key, read past the registered default.
QVariant stored(const QString& file) {
  // Reading the raw file with QSettings bypasses the registered default, so a key that was never
  // written comes back as an invalid QVariant.
  return QSettings(file, QSettings::IniFormat).value(MenuBarController::kShowMenuBarIconKey);
}

TEST(MenuBarController, ShowsTheItemByDefaultAndTheToggleIsRememberedAcrossLaunches) {
  testing::ensureApp();
  QTemporaryDir dir;
  const QString file = dir.filePath("preferences.conf");

  {
    Launch first(file);
    // First launch: nothing stored, the registered default shows the item.
    EXPECT_EQ(first.log.calls, std::vector<std::string>{"install"});
    EXPECT_EQ(first.log.menu, first.controller.menu());
    EXPECT_FALSE(first.log.image);
    QAction* visibility = first.controller.visibilityMenuItem();
    EXPECT_EQ(visibility->text(), "Show in menu bar");
    EXPECT_TRUE(visibility->isCheckable());
    EXPECT_TRUE(visibility->isChecked());
    EXPECT_FALSE(stored(file).isValid()) << "the default is registered, not written";

    // Triggering the checkable action uninstalls the item, clears the check mark and writes
    // "false".
    visibility->trigger();
    EXPECT_EQ(first.log.calls, (std::vector<std::string>{"install", "uninstall"}));
    EXPECT_FALSE(visibility->isChecked());
    EXPECT_EQ(stored(file).toString(), "false");
  }
  {
    // Launch with the item switched off: no status item and no check mark.
    Launch second(file);
    // A launch that finds "false" stored calls uninstall rather than nothing.
    EXPECT_EQ(second.log.calls, std::vector<std::string>{"uninstall"});
    EXPECT_FALSE(second.log.shown);
    EXPECT_FALSE(second.controller.visibilityMenuItem()->isChecked());

    second.controller.toggleVisibility();
    EXPECT_TRUE(second.log.shown);
    EXPECT_TRUE(second.controller.visibilityMenuItem()->isChecked());
    EXPECT_EQ(stored(file).toString(), "true");
  }
  {
    // A 20 by 20 pixmap makes the optional icon non-empty, so install receives an image.
    QIcon image(QPixmap(20, 20));
    Launch third(file, image);
    EXPECT_EQ(third.log.calls, std::vector<std::string>{"install"});
    EXPECT_TRUE(third.log.image);
    // stop removes the item but leaves the stored choice untouched.
    third.controller.stop();
    EXPECT_FALSE(third.log.shown);
    EXPECT_EQ(stored(file).toString(), "true") << "stopping is not switching off";
  }
}

TEST(MenuBarController, MenuOpensTheWindowAndQuits) {
  testing::ensureApp();
  QTemporaryDir dir;
  Launch launch(dir.filePath("preferences.conf"));
  const QList<QAction*> items = launch.controller.menu()->actions();
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0]->text(), "Open Harbrix App");
  EXPECT_TRUE(items[1]->isSeparator());
  EXPECT_EQ(items[2]->text(), "Quit Harbrix App");
  EXPECT_EQ(items[2]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

  // Each item runs only its own callback, once per trigger.
  items[0]->trigger();
  EXPECT_EQ(launch.opened, 1);
  EXPECT_EQ(launch.quits, 0);
  items[2]->trigger();
  EXPECT_EQ(launch.opened, 1);
  EXPECT_EQ(launch.quits, 1);
}

TEST(MenuBarController, TemplateImageIsTheShapeAtTwentyPointsInTheThemesTextColour) {
  testing::ensureApp();
  QTemporaryDir dir;
  // A 64 x 64 picture: a red disc on transparency.
  QImage source(64, 64, QImage::Format_ARGB32);
  source.fill(Qt::transparent);
  {
    QPainter painter(&source);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::red);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QRectF(8, 8, 48, 48));
  }
  const QString png = dir.filePath("MenuBarTemplate.png");
  ASSERT_TRUE(source.save(png));
  const QString text = dir.filePath("NotAnImage.png");
  QFile(text).open(QIODevice::WriteOnly);

  // No path, an empty non-image file and a missing file all give an empty result.
  EXPECT_FALSE(MenuBarController::templateImage(std::nullopt));
  EXPECT_FALSE(MenuBarController::templateImage(std::filesystem::path(text.toStdString())));
  EXPECT_FALSE(MenuBarController::templateImage(
      std::filesystem::path(dir.filePath("missing.png").toStdString())));

  const auto icon = MenuBarController::templateImage(std::filesystem::path(png.toStdString()));
  ASSERT_TRUE(icon);
  EXPECT_TRUE(icon->isMask());
  // The mask icon is drawn at 20 by 20 at scale 1 in the palette's WindowText colour: the disc's
  // centre is fully opaque and the corner stays transparent.
  const QImage drawn = icon->pixmap(QSize(20, 20), 1.0).toImage();
  EXPECT_EQ(drawn.size(), QSize(20, 20));
  const QColor ink = QApplication::palette().color(QPalette::WindowText);
  const QColor centre = drawn.pixelColor(10, 10);
  EXPECT_EQ(centre.alpha(), 255);
  EXPECT_EQ(centre.rgb(), ink.rgb());
  EXPECT_EQ(drawn.pixelColor(0, 0).alpha(), 0);
  QDir().mkpath(HARBRIX_SCREENSHOT_DIR);
  drawn.save(HARBRIX_SCREENSHOT_DIR "/menu-bar-template.png");
}

}  // namespace
}  // namespace harbrix
