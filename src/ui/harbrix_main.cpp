// The app's entry. The preview mode is decided from the raw command line
// before the application object exists: it draws nothing, so it must not need
// a display, and Qt would otherwise consume arguments of its own first.

#include <QApplication>
#include <QProcessEnvironment>
#include <cstdio>
#include <span>

#include "shared/bundle_identifiers.h"
#include "ui/brand_fonts.h"
#include "ui/harbrix_app.h"
#include "ui/portal_origin.h"
#include "ui/preview_mode.h"

using namespace harbrix;

int main(int argc, char** argv) {
  if (isPreviewCommandLine(std::span<const char* const>(argv, static_cast<std::size_t>(argc)))) {
    return runPreviewMode(argv[2], stderr);
  }

  QApplication application(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("Harbrix App"));
  // The installed desktop entry is named after the app id: desktops match
  // the running window to it (and so to its icon) by that name.
  QGuiApplication::setDesktopFileName(
      QString::fromUtf8(bundle::appId.data(), static_cast<qsizetype>(bundle::appId.size())));
  // The fonts go into the database that the application object sets up.
  BrandFonts::registerFonts();

  auto portal = makeAppPortalClient(QProcessEnvironment::systemEnvironment());
  if (const QString* refused = std::get_if<QString>(&portal)) {
    std::fprintf(stderr, "Harbrix App: %s\n", qPrintable(*refused));
    return 2;
  }
  // Held for the whole run and never destroyed: the tasks that the model
  // cancels at quit may still refer to it while the process ends.
  auto* delegate = new HarbrixApp(std::get<std::unique_ptr<PortalClient>>(std::move(portal)));
  delegate->applicationDidFinishLaunching();
  return application.exec();
}
