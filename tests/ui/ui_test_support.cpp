#include "ui_test_support.h"

#include <QDir>
#include <QFile>
#include <QLayout>
#include <QPointer>
#include <vector>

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

namespace {

// Where and whether each widget under `root` shows: what a pass of posted
// work may still change.
std::vector<std::pair<QRect, bool>> layoutState(QWidget& root) {
  std::vector<std::pair<QRect, bool>> state{{root.geometry(), root.isVisible()}};
  for (QWidget* child : root.findChildren<QWidget*>()) {
    state.emplace_back(child->geometry(), child->isVisible());
  }
  return state;
}

}  // namespace

void settle(QWidget& widget) {
  // Each pass may post more (a layout that shows a child, which requests a
  // new layout, whose range shows a scroll bar): settled after two passes in
  // a row change nothing. A bounded number of passes ends a widget that never
  // settles.
  constexpr int kPasses = 16;
  int quiet = 0;
  for (int pass = 0; pass < kPasses && quiet < 2; ++pass) {
    const auto before = layoutState(widget);
    widget.ensurePolished();
    std::vector<QPointer<QObject>> receivers{&widget};
    for (QObject* child : widget.findChildren<QObject*>()) receivers.emplace_back(child);
    for (const QPointer<QObject>& receiver : receivers) {
      if (receiver) QCoreApplication::sendPostedEvents(receiver, 0);
    }
    if (widget.layout() != nullptr) widget.layout()->activate();
    quiet = layoutState(widget) == before ? quiet + 1 : 0;
  }
}

QImage screenshot(QWidget& widget, const QString& name) {
  QDir().mkpath(QStringLiteral(HARBRIX_SCREENSHOT_DIR));
  settle(widget);
  const QImage image = widget.grab().toImage();
  image.save(QStringLiteral(HARBRIX_SCREENSHOT_DIR "/") + name + QStringLiteral(".png"));
  return image;
}

int paintedPixels(const QImage& image, const QRect& area) {
  int painted = 0;
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      painted += (image.pixel(x, y) & 0xffffff) != 0xffffff ? 1 : 0;
    }
  }
  return painted;
}

QRect rectIn(const QWidget& widget, const QWidget& ancestor) {
  return QRect(widget.mapTo(&ancestor, QPoint(0, 0)), widget.size());
}

namespace {

std::optional<QByteArray> environment(const char* name) {
  if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
  return qgetenv(name);
}

void restore(const char* name, const std::optional<QByteArray>& value) {
  if (value) {
    qputenv(name, *value);
  } else {
    qunsetenv(name);
  }
}

}  // namespace

ScratchHome::ScratchHome()
    : home_(environment("HOME")), configHome_(environment("XDG_CONFIG_HOME")) {
  qputenv("HOME", QFile::encodeName(dir_.path()));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder(QStringLiteral(".config"))));
}

ScratchHome::~ScratchHome() {
  restore("HOME", home_);
  restore("XDG_CONFIG_HOME", configHome_);
}

QString ScratchHome::folder(const QString& relative) const {
  const QString path = QDir(dir_.path()).filePath(relative);
  QDir().mkpath(path);
  return path;
}

}  // namespace harbrix::testing
