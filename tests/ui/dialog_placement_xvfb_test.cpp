// The root view's sheets and alerts on a real X server, without a window
// manager and with one (openbox): each is a transient window of the app's
// window and lands over its content, below the menu bar: a sheet hanging from
// the content's top edge, centred across it; an alert centred over it. The
// view's model is never started: the dialogs open from their flags alone.

#include <gtest/gtest.h>

#include <QDir>
#include <QMainWindow>
#include <QMenuBar>
#include <QScreen>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <memory>

#include "app/mac_app_model.h"
#include "platform/prefs/preferences.h"
#include "portal/mac_credential_vault.h"
#include "portal/portal_client.h"
#include "shared/secret.h"
#include "ui/alert_dialog.h"
#include "ui/mac_root_view.h"
#include "ui/root_view_dialogs.h"
#include "ui_test_support.h"
#include "x_server.h"

namespace harbrix {
namespace {

using testing::XServer;

class NoVault : public MacCredentialVault {
 public:
  std::optional<Secret> load(std::string_view) override { return std::nullopt; }
  void save(const Secret&, std::string_view) override {}
  void remove(std::string_view) override {}
};

// What the server says about windows reaches the test on its own connection:
// a window's map, its reparenting into a frame and its properties (the
// frame's extents) are events there. They wake Qt's event loop like its own.
class ServerEvents {
 public:
  explicit ServerEvents(XServer& x)
      : x_(x), notifier_(xcb_get_file_descriptor(x.connection()), QSocketNotifier::Read) {}

  // Reports the changes of `window` from now on.
  void watch(xcb_window_t window) {
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(x_.connection(), window, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x_.connection());
  }

  // Delivers Qt's events and the server's until `condition` holds; false
  // when it did not within the safety limit. Each round blocks until the
  // next event of either arrives; the condition reads the server afresh.
  bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      while (xcb_generic_event_t* event = xcb_poll_for_event(x_.connection())) std::free(event);
    }
    return true;
  }

 private:
  XServer& x_;
  QSocketNotifier notifier_;
};

struct Frame {
  QRect rect;              // the window's frame in root coordinates
  xcb_window_t transient;  // WM_TRANSIENT_FOR, or none
};

// Where `window` is on the server, its frame included: the client's own
// rectangle grown by the frame extents a window manager set (none without one).
Frame frameOf(XServer& x, xcb_window_t window) {
  const xcb_rectangle_t client = x.rootGeometry(window);
  QRect rect(client.x, client.y, client.width, client.height);
  const std::vector<uint32_t> extents =
      x.cardinals(window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
  if (extents.size() == 4) {
    rect.adjust(-int(extents[0]), -int(extents[2]), int(extents[1]), int(extents[3]));
  }
  const std::vector<uint32_t> transient = x.cardinals(window, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW);
  return {rect, transient.empty() ? xcb_window_t(XCB_WINDOW_NONE) : transient[0]};
}

// Counts the paints a widget gets.
class PaintCount : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// Viewable on the server and, under a window manager, framed by it.
bool shownOnServer(XServer& x, xcb_window_t window, bool managed) {
  auto attributes = std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)>(
      xcb_get_window_attributes_reply(x.connection(),
                                      xcb_get_window_attributes(x.connection(), window), nullptr),
      &std::free);
  if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return false;
  return !managed || x.cardinals(window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL).size() == 4;
}

TEST(DialogPlacement, SheetsAndAlertsAreTransientForTheWindowAndLieOverItsContent) {
  XServer& x = XServer::shared();
  if (!x.failure().empty()) GTEST_SKIP() << x.failure();
  qputenv("DISPLAY", QByteArray::fromStdString(x.display()));
  testing::ensureApp("xcb");
  QTemporaryDir dir;
  platform::Preferences preferences(dir.filePath("preferences.conf"));

  for (const bool managed : {false, true}) {
    SCOPED_TRACE(managed ? "with a window manager" : "without a window manager");
    std::optional<XServer::WindowManager> wm;
    if (managed) {
      wm.emplace(x.startWindowManager());
      if (!*wm) GTEST_SKIP() << wm->why();
    }
    MacAppModel model(std::make_unique<PortalClient>(), std::make_unique<NoVault>(), nullptr,
                      nullptr, &preferences);
    QMainWindow window;
    window.menuBar()->addMenu(QStringLiteral("Harbrix App"));
    auto* view = new MacRootView(model);
    window.setCentralWidget(view);
    window.setGeometry(220, 40, 390, 719);
    // The windows' ids are asked for once Qt has shown them: a native window
    // made earlier would be placed by other rules than the app's are.
    ServerEvents server(x);
    window.show();
    const auto windowId = static_cast<xcb_window_t>(window.winId());
    server.watch(windowId);
    // Qt's idea of where the window is (what the dialogs are placed from)
    // agrees with the server's.
    ASSERT_TRUE(server.waitUntil([&] {
      const xcb_rectangle_t client = x.rootGeometry(windowId);
      return shownOnServer(x, windowId, managed) &&
             window.geometry() == QRect(client.x, client.y, client.width, client.height);
    }));
    const xcb_rectangle_t client = x.rootGeometry(windowId);
    const QRect content(client.x + view->x(), client.y + view->y(), view->width(), view->height());
    ASSERT_GT(view->y(), 0) << "the menu bar lies above the content";

    struct Case {
      const char* name;
      std::function<void(bool)> raise;
      QDialog* dialog;
      bool sheet;
    };
    RootViewDialogs& dialogs = view->dialogs();
    RootViewState& state = view->state();
    const Case cases[] = {
        {"account-name sheet", [&](bool on) { state.setNamePrompt(on); }, dialogs.nameSheet(),
         true},
        {"recovery-code sheet",
         [&](bool on) {
           model.setRecoveryReceipt(on ? std::optional<Secret>(Secret("9P8YSALALTXY555N"))
                                       : std::nullopt);
         },
         dialogs.recoverySheet(), true},
        {"restore alert", [&](bool on) { state.setRestoreConfirm(on); }, dialogs.restoreAlert(),
         false},
        {"delete alert", [&](bool on) { state.setDeleteConfirm(on); }, dialogs.deleteAlert(),
         false},
        {"remove alert", [&](bool on) { state.setRemoveConfirm(on); }, dialogs.removeAlert(),
         false},
    };
    // Each dialog twice: at its first opening its frame is not known yet; at
    // the second the window manager has framed it once.
    for (const int opening : {1, 2}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", opening " + std::to_string(opening));
        PaintCount painted;
        c.dialog->installEventFilter(&painted);
        c.raise(true);
        ASSERT_TRUE(c.dialog->isVisible());
        const auto id = static_cast<xcb_window_t>(c.dialog->winId());
        server.watch(id);
        // Its paint comes after the server has mapped (and a window manager
        // framed) it.
        ASSERT_TRUE(
            server.waitUntil([&] { return shownOnServer(x, id, managed) && painted.paints > 0; }));
        c.dialog->removeEventFilter(&painted);
        const Frame frame = frameOf(x, id);
        const auto where = [&] {
          return ::testing::Message()
                 << "frame " << frame.rect.x() << "," << frame.rect.y() << " " << frame.rect.width()
                 << "x" << frame.rect.height() << ", content " << content.x() << "," << content.y()
                 << " " << content.width() << "x" << content.height();
        };
        EXPECT_EQ(frame.transient, windowId);
        EXPECT_LE(std::abs(frame.rect.center().x() - content.center().x()), 1) << where();
        if (c.sheet) {
          EXPECT_EQ(frame.rect.top(), content.top()) << where();
        } else {
          // Before its first show the alert's frame is taken to be the
          // window's; openbox gives a dialog of fixed size no resize handle at
          // its foot, a few pixels less.
          EXPECT_LE(std::abs(frame.rect.center().y() - content.center().y()),
                    managed && opening == 1 ? 3 : 1)
              << where();
        }
        // What the user sees: the window and the dialog over it.
        if (opening == 1) {
          QDir().mkpath(QStringLiteral(HARBRIX_SCREENSHOT_DIR));
          const QRect seen = frameOf(x, windowId).rect.united(frame.rect);
          QGuiApplication::primaryScreen()
              ->grabWindow(0, seen.x(), seen.y(), seen.width(), seen.height())
              .save(QStringLiteral(HARBRIX_SCREENSHOT_DIR "/dialog-over-window-%1-%2.png")
                        .arg(QString::fromUtf8(c.name).replace(' ', '-'),
                             managed ? QStringLiteral("openbox") : QStringLiteral("no-wm")));
        }
        c.raise(false);
        ASSERT_FALSE(c.dialog->isVisible());
      }
    }
  }
}

}  // namespace
}  // namespace harbrix
