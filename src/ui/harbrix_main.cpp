// The app's entry. The preview mode is decided from the raw command line
// before the application object exists: it draws nothing, so it must not need
// a display, and Qt would otherwise consume arguments of its own first.

#include <QApplication>
#include <QMainWindow>
#include <QScreen>
#include <QStyle>
#include <span>

#include "platform/bundle/bundle.h"
#include "platform/prefs/preferences.h"
#include "ui/brand_fonts.h"
#include "ui/menu_bar_controller.h"
#include "ui/preview_mode.h"
#include "ui/system_menu_bar_host.h"

using namespace harbrix;

namespace {

constexpr QSize kWindowSize(390, 700);
constexpr QSize kWindowMinimum(360, 640);

void showWindow(QMainWindow& window) {
  if (window.isMinimized()) window.showNormal();
  window.show();
  window.raise();
  window.activateWindow();
}

}  // namespace

int main(int argc, char** argv) {
  if (isPreviewCommandLine(std::span<const char* const>(argv, static_cast<std::size_t>(argc)))) {
    return runPreviewMode(argv[2], stderr);
  }

  QApplication application(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("Harbrix App"));
  // The fonts go into the database that the application object sets up.
  BrandFonts::registerFonts();
  // Closing the window leaves the app running; the status item shows it again.
  QApplication::setQuitOnLastWindowClosed(false);

  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Harbrix App"));
  window.setMinimumSize(kWindowMinimum);
  window.setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, kWindowSize,
                                         application.primaryScreen()->availableGeometry()));
  window.show();

  const auto& bundle = platform::Bundle::main();
  MenuBarController menuBar(
      std::make_unique<SystemMenuBarHost>(),
      MenuBarController::templateImage(bundle.urlForResource("MenuBarTemplate", "png")),
      platform::Preferences::standard(), [&window] { showWindow(window); },
      [] { QApplication::quit(); });
  QObject::connect(&application, &QCoreApplication::aboutToQuit, &menuBar,
                   &MenuBarController::stop);

  return application.exec();
}
