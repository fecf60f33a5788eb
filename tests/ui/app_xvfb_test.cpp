#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QImage>
#include <QTemporaryDir>
#include <iostream>
#include <memory>

#include "x_server.h"

namespace harbrix {
namespace {

using testing::XServer;

// The app on the test's X server with `arguments`, its configuration in
// `dir` and no session bus; its standard error captured.
testing::Child startApp(XServer& x, const std::vector<std::string>& arguments,
                        const std::string& dir) {
  std::vector<std::string> argv = {HARBRIX_APP_EXECUTABLE};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return testing::spawn(argv,
                        {{"DISPLAY", x.display()},
                         {"QT_QPA_PLATFORM", "xcb"},
                         {"XDG_CONFIG_HOME", dir},
                         {"XDG_RUNTIME_DIR", dir},
                         {"DBUS_SESSION_BUS_ADDRESS", ""}},
                        true);
}

// Waits until the app maps its window; none when the app ends first.
xcb_window_t awaitWindow(XServer& x, const testing::Child& app) {
  xcb_window_t window = XCB_WINDOW_NONE;
  x.waitForEvent(
      [&](xcb_generic_event_t* event) {
        if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY) return false;
        auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
        if (x.windowName(map->window) != "Harbrix App") return false;
        window = map->window;
        return true;
      },
      &app);
  return window;
}

// The app's command line: exactly "--render-preview" and one more argument is
// the preview mode, which ends with its message and status 1 and opens no
// window; any other command line opens the window.
TEST(HarbrixApp, PreviewModeEndsWithItsMessageWhileOtherCommandLinesOpenTheWindow) {
  XServer& x = XServer::shared();
  if (!x.failure().empty()) GTEST_SKIP() << x.failure();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool preview;
  };
  const Case cases[] = {
      {"preview", {"--render-preview", "out.png"}, true},
      {"preview of any path", {"--render-preview", ""}, true},
      {"flag alone", {"--render-preview"}, false},
      {"two paths", {"--render-preview", "a.png", "b.png"}, false},
      {"other case", {"--Render-Preview", "out.png"}, false},
      {"no arguments", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir home;
    testing::Child app = startApp(x, c.arguments, home.path().toStdString());
    const xcb_window_t window = awaitWindow(x, app);
    const bool opened = window != XCB_WINDOW_NONE;
    if (c.preview) {
      EXPECT_FALSE(opened);
      EXPECT_EQ(testing::reap(app), 1);
      EXPECT_EQ(testing::readAll(app.stderrFd), "Preview rendering failed\n");
    } else {
      ASSERT_TRUE(opened) << "the app ended without a window";
      auto geometry = std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)>(
          xcb_get_geometry_reply(x.connection(), xcb_get_geometry(x.connection(), window), nullptr),
          &std::free);
      ASSERT_TRUE(geometry);
      // The content's 700 below the window's menu bar.
      EXPECT_EQ(geometry->width, 390);
      EXPECT_GT(geometry->height, 700);
      // Still running with its window up: it did not take the preview path.
      ::kill(app.pid, SIGTERM);
      EXPECT_EQ(testing::reap(app), 128 + SIGTERM);
    }
    ::close(app.stderrFd);
  }
}

// The window carries the app's icon itself (_NET_WM_ICON: width, height, then
// that many ARGB pixels, for each size), for task bars and window switchers
// that do not look the app up by its desktop entry.
TEST(HarbrixApp, TheWindowCarriesTheAppIcon) {
  XServer& x = XServer::shared();
  if (!x.failure().empty()) GTEST_SKIP() << x.failure();
  QImage icon(QStringLiteral(HARBRIX_BUILD_BUNDLE "/Contents/Resources/AppIcon.png"));
  ASSERT_FALSE(icon.isNull());
  icon = icon.convertToFormat(QImage::Format_ARGB32);
  QTemporaryDir home;
  testing::Child app = startApp(x, {}, home.path().toStdString());
  const xcb_window_t window = awaitWindow(x, app);
  ASSERT_NE(window, xcb_window_t(XCB_WINDOW_NONE)) << "the app ended without a window";
  const std::vector<uint32_t> data = x.cardinals(window, "_NET_WM_ICON", XCB_ATOM_CARDINAL);
  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(testing::reap(app), 128 + SIGTERM);
  ::close(app.stderrFd);

  ASSERT_FALSE(data.empty()) << "no _NET_WM_ICON";
  bool found = false;
  for (std::size_t at = 0; at + 2 <= data.size();) {
    const uint32_t width = data[at];
    const uint32_t height = data[at + 1];
    ASSERT_LE(at + 2 + std::size_t(width) * height, data.size());
    if (int(width) == icon.width() && int(height) == icon.height()) {
      found = true;
      // The same pixels, but for what a premultiplied copy on the way loses
      // in the colours of nearly transparent ones.
      int differing = 0;
      for (int y = 0; y < icon.height(); ++y) {
        for (int x0 = 0; x0 < icon.width(); ++x0) {
          const QRgb sent = data[at + 2 + std::size_t(y) * width + x0];
          const QRgb own = icon.pixel(x0, y);
          const bool same = qAlpha(sent) == qAlpha(own) &&
                            (qAlpha(own) < 32 || (std::abs(qRed(sent) - qRed(own)) <= 2 &&
                                                  std::abs(qGreen(sent) - qGreen(own)) <= 2 &&
                                                  std::abs(qBlue(sent) - qBlue(own)) <= 2));
          differing += same ? 0 : 1;
        }
      }
      EXPECT_EQ(differing, 0);
    }
    at += 2 + std::size_t(width) * height;
  }
  EXPECT_TRUE(found) << "no " << icon.width() << "x" << icon.height() << " image in _NET_WM_ICON";
}

// The app started normally opens its window and docks its tray item into the
// desktop's tray (trayer takes the item's window off the root).
TEST(HarbrixApp, StartsWithItsWindowAndItsTrayItem) {
  XServer& x = XServer::shared();
  if (!x.failure().empty()) GTEST_SKIP() << x.failure();
  if (std::string failure = x.startTrayHost(); !failure.empty()) GTEST_SKIP() << failure;
  QTemporaryDir home;
  const std::string dir = home.path().toStdString();
  testing::Child app = testing::spawn({HARBRIX_APP_EXECUTABLE},
                                      {{"DISPLAY", x.display()},
                                       {"QT_QPA_PLATFORM", "xcb"},
                                       {"HOME", dir},
                                       {"XDG_CONFIG_HOME", dir},
                                       {"XDG_RUNTIME_DIR", dir},
                                       {"HARBRIX_PORTAL_ORIGIN", ""},
                                       {"HARBRIX_PORTAL_CA_FILE", ""},
                                       {"DBUS_SESSION_BUS_ADDRESS", ""}},
                                      true);
  bool window = false;
  bool docked = false;
  const bool both = x.waitForEvent(
      [&](xcb_generic_event_t* event) {
        switch (event->response_type & 0x7f) {
          case XCB_MAP_NOTIFY: {
            auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
            if (x.windowName(map->window) == "Harbrix App") window = true;
            break;
          }
          case XCB_REPARENT_NOTIFY: {
            // No window manager runs here: only the tray host reparents.
            auto* reparent = reinterpret_cast<xcb_reparent_notify_event_t*>(event);
            if (reparent->parent != x.root()) docked = true;
            break;
          }
          default:
            break;
        }
        return window && docked;
      },
      &app);
  EXPECT_TRUE(window) << "no window";
  EXPECT_TRUE(docked) << "no tray item";
  if (both) {
    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(testing::reap(app), 128 + SIGTERM);
  } else {
    std::cerr << testing::readAll(app.stderrFd);
    testing::reap(app);
  }
  ::close(app.stderrFd);
}

}  // namespace
}  // namespace harbrix
