#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <iostream>
#include <memory>

#include "x_server.h"

namespace harbrix {
namespace {

using testing::XServer;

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
    std::vector<std::string> argv = {HARBRIX_APP_EXECUTABLE};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const std::string dir = home.path().toStdString();
    testing::Child app = testing::spawn(argv,
                                        {{"DISPLAY", x.display()},
                                         {"QT_QPA_PLATFORM", "xcb"},
                                         {"XDG_CONFIG_HOME", dir},
                                         {"XDG_RUNTIME_DIR", dir},
                                         {"DBUS_SESSION_BUS_ADDRESS", ""}},
                                        true);
    xcb_window_t window = XCB_WINDOW_NONE;
    const bool opened = x.waitForEvent(
        [&](xcb_generic_event_t* event) {
          if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY) return false;
          auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
          if (x.windowName(map->window) != "Harbrix App") return false;
          window = map->window;
          return true;
        },
        &app);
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
      EXPECT_EQ(geometry->width, 390);
      EXPECT_EQ(geometry->height, 700);
      // Still running with its window up: it did not take the preview path.
      ::kill(app.pid, SIGTERM);
      EXPECT_EQ(testing::reap(app), 128 + SIGTERM);
    }
    ::close(app.stderrFd);
  }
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
