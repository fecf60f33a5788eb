#include "ui_test_support.h"

#include <QDir>
#include <QLayout>

#include "platform/bundle/bundle.h"
#include "ui/brand_fonts.h"

namespace harbrix::testing {

QApplication& ensureApp(const char* platform) {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return *app;
  qputenv("QT_QPA_PLATFORM", platform);
  // The tests draw at one device pixel per logical pixel, whatever the host says.
  qputenv("QT_SCALE_FACTOR", "1");
  qunsetenv("QT_SCREEN_SCALE_FACTORS");
  qunsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
  static int argc = 1;
  static char name[] = "harbrix_ui_tests";
  static char* argv[] = {name, nullptr};
  auto* app = new QApplication(argc, argv);
  BrandFonts::registerFonts(platform::Bundle(HARBRIX_BUILD_BUNDLE));
  return *app;
}

QImage screenshot(QWidget& widget, const QString& name) {
  QDir().mkpath(QStringLiteral(HARBRIX_SCREENSHOT_DIR));
  widget.ensurePolished();
  // Layouts of nested widgets redo their geometry on posted requests; take
  // those now so the picture shows the current texts at their sizes.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  if (widget.layout() != nullptr) widget.layout()->activate();
  const QImage image = widget.grab().toImage();
  image.save(QStringLiteral(HARBRIX_SCREENSHOT_DIR "/") + name + QStringLiteral(".png"));
  return image;
}

}  // namespace harbrix::testing
