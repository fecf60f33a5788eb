// The app delegate on a model of fakes, a recording tray host and a private
// preference store: the window, the main menu, the foreground rule through
// the window's and the application's events, the refresh on activation, and
// quitting. The desktop's activation is played through the delegate's own
// entry points, as the application object calls them.

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <filesystem>

#include "platform/bundle/bundle.h"
#include "ui/about_panel.h"
#include "ui/app_version.h"
#include "ui/harbrix_app.h"
#include "ui/mac_root_view.h"
#include "ui/menu_bar_controller.h"
#include "ui_model_fixture.h"
#include "ui_test_support.h"

namespace harbrix {
namespace {

using testing::findByAccessibleName;
using testing::flushTasks;
using testing::waitUntil;

class RecordingHost : public MenuBarHosting {
 public:
  explicit RecordingHost(int* shown) : shown_(shown) {}
  void install(QMenu*, const std::optional<QIcon>&) override { *shown_ = 1; }
  void uninstall() override { *shown_ = 0; }

 private:
  int* shown_;
};

class HarbrixAppTest : public testing::UiModelFixture {
 protected:
  HarbrixApp& launch() {
    app = std::make_unique<HarbrixApp>(newModel(), std::make_unique<RecordingHost>(&trayShown),
                                       *store, bundle);
    app->applicationDidFinishLaunching();
    EXPECT_TRUE(waitUntil([&] { return app->model().loaded(); }));
    return *app;
  }

  void TearDown() override {
    if (app) {
      tunnel->refreshGate.open();
      app->applicationWillTerminate();
      EXPECT_TRUE(waitUntil([&] { return !app->model().busy(); }));
      flushTasks();
      app.reset();
    }
    UiModelFixture::TearDown();
  }

  // The refreshes the service saw since the last clearRequests().
  int refreshes() { return count("/servers"); }

  QAction* action(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
      if (a->text() == text) return a;
    }
    return nullptr;
  }

  int trayShown = 0;
  // The build's bundle: the app's icon, tray image and version.
  const platform::Bundle bundle{std::filesystem::path(HARBRIX_BUILD_BUNDLE)};
  std::unique_ptr<HarbrixApp> app;
};

TEST_F(HarbrixAppTest, WindowHostsTheRootViewAndTheMainMenuHasItsItems) {
  // Until launching finishes there is no window, so the app is not in front.
  app = std::make_unique<HarbrixApp>(newModel(), std::make_unique<RecordingHost>(&trayShown),
                                     *store, bundle);
  EXPECT_FALSE(app->model().foreground());
  EXPECT_EQ(app->window(), nullptr);
  EXPECT_EQ(trayShown, 0);
  app->applicationDidFinishLaunching();
  ASSERT_TRUE(waitUntil([&] { return app->model().loaded(); }));
  HarbrixApp& a = *app;
  QMainWindow* window = a.window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Harbrix App");
  EXPECT_EQ(window->centralWidget(), a.rootView());
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(trayShown, 1);
  testing::screenshot(*window, "app_window_signed_out");

  const QList<QAction*> menus = window->menuBar()->actions();
  ASSERT_EQ(menus.size(), 2);
  QMenu* appMenu = menus[0]->menu();
  QMenu* edit = menus[1]->menu();
  ASSERT_TRUE(appMenu != nullptr && edit != nullptr);
  QStringList items;
  for (QAction* item : appMenu->actions()) items << (item->isSeparator() ? "-" : item->text());
  EXPECT_EQ(items, QStringList({"About Harbrix App", "Show in menu bar", "-", "Quit Harbrix App"}));
  EXPECT_EQ(appMenu->actions()[1], a.menuBar()->visibilityMenuItem());
  EXPECT_EQ(action(appMenu, "Quit Harbrix App")->shortcut(), QKeySequence("Ctrl+Q"));

  EXPECT_EQ(menus[1]->text(), "Edit");
  const std::pair<const char*, const char*> commands[] = {
      {"Cut", "Ctrl+X"}, {"Copy", "Ctrl+C"}, {"Paste", "Ctrl+V"}, {"Select All", "Ctrl+A"}};
  for (const auto& [text, keys] : commands) {
    QAction* command = action(edit, text);
    ASSERT_NE(command, nullptr) << text;
    EXPECT_EQ(command->shortcut(), QKeySequence(keys)) << text;
  }

  // An edit command reaches the focused field.
  auto* field = new QLineEdit(QStringLiteral("swift otter"), a.rootView());
  field->show();
  window->activateWindow();
  field->setFocus();
  if (!waitUntil([&] { return QApplication::focusWidget() == field; }, std::chrono::seconds(5))) {
    GTEST_SKIP() << "the offscreen platform gave the window no focus";
  }
  EXPECT_EQ(field->selectedText(), "");
  action(edit, "Select All")->trigger();
  EXPECT_EQ(field->selectedText(), "swift otter");
}

// The pages get the content's size: 390 x 700 at start and never less than
// 360 x 640; the menu bar comes on top, and the window is that much taller.
TEST_F(HarbrixAppTest, TheContentBelowTheMenuBarHasTheWindowsSizes) {
  HarbrixApp& a = launch();
  QMainWindow* window = a.window();
  MacRootView* content = a.rootView();
  testing::settle(*window);
  const int bar = window->menuBar()->height();
  ASSERT_GT(bar, 0);
  EXPECT_EQ(content->y(), bar);
  EXPECT_EQ(content->size(), QSize(390, 700));
  EXPECT_EQ(window->size(), QSize(390, 700 + bar));
  testing::screenshot(*window, "app_window_content_390x700");

  // The smallest the window may become, and anything smaller asked of it.
  EXPECT_EQ(window->minimumSize(), QSize(360, 640 + bar));
  for (const QSize asked : {window->minimumSize(), QSize(200, 300)}) {
    window->resize(asked);
    testing::settle(*window);
    EXPECT_EQ(content->size(), QSize(360, 640));
  }
  testing::screenshot(*window, "app_window_content_360x640");
}

// The app's icon on its windows, and "About Harbrix App" as a standard about
// panel: the icon, the name, the version with the build, over the window.
TEST_F(HarbrixAppTest, TheWindowCarriesTheAppIconAndTheAboutPanelShowsItWithTheVersion) {
  HarbrixApp& a = launch();
  QMainWindow* window = a.window();
  const QImage icon(QString::fromStdString(bundle.urlForResource("AppIcon", "png")->string()));
  ASSERT_FALSE(icon.isNull());
  auto pixels = [](const QIcon& of, int side) {
    return of.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
  };
  const QIcon appIcon(QPixmap::fromImage(icon));
  ASSERT_FALSE(window->windowIcon().isNull());
  EXPECT_EQ(pixels(window->windowIcon(), 64), pixels(appIcon, 64));

  QAction* about = nullptr;
  for (QAction* item : window->menuBar()->actions()[0]->menu()->actions()) {
    if (item->text() == "About Harbrix App") about = item;
  }
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(a.aboutPanel(), nullptr);
  about->trigger();
  AboutPanel* panel = a.aboutPanel();
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(panel->isVisible());
  ASSERT_NE(panel->windowHandle(), nullptr);
  EXPECT_EQ(panel->windowHandle()->transientParent(), window->windowHandle());
  EXPECT_EQ(panel->windowTitle(), "About Harbrix App");

  auto* shown = findByAccessibleName<QLabel>(panel, "App icon");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->pixmap().size(), QSize(AboutPanel::kIconSide, AboutPanel::kIconSide));
  EXPECT_EQ(shown->pixmap().toImage().convertToFormat(QImage::Format_ARGB32),
            icon.scaled(AboutPanel::kIconSide, AboutPanel::kIconSide, Qt::IgnoreAspectRatio,
                        Qt::SmoothTransformation)
                .convertToFormat(QImage::Format_ARGB32));
  const nlohmann::json& info = bundle.infoDictionary();
  const QString version = QStringLiteral("Version %1 (%2)")
                              .arg(QString::fromStdString(info["CFBundleShortVersionString"]),
                                   QString::fromStdString(info["CFBundleVersion"]));
  auto* name = findByAccessibleName<QLabel>(panel, "Harbrix App");
  auto* versionLine = findByAccessibleName<QLabel>(panel, version);
  ASSERT_TRUE(name != nullptr && versionLine != nullptr) << version.toStdString();
  EXPECT_EQ(name->font().weight(), QFont::Bold);
  // Icon, name, version, from the top.
  EXPECT_LT(shown->geometry().bottom(), name->geometry().top());
  EXPECT_LT(name->geometry().bottom(), versionLine->geometry().top());
  testing::screenshot(*panel, "about_panel");

  // Closed and asked for again: the same panel.
  findByAccessibleName<QPushButton>(panel, "OK")->click();
  EXPECT_FALSE(panel->isVisible());
  about->trigger();
  EXPECT_EQ(a.aboutPanel(), panel);
  EXPECT_TRUE(panel->isVisible());
}

// foreground: active, window shown and not minimised, and nothing else.
TEST_F(HarbrixAppTest, ForegroundFollowsActivationMinimiseAndClose) {
  HarbrixApp& a = launch();
  QMainWindow* window = a.window();
  MacAppModel& m = a.model();
  ASSERT_FALSE(m.session().has_value());

  a.applicationDidBecomeActive();
  EXPECT_TRUE(m.foreground()) << "active, without an account";
  a.applicationDidResignActive();
  EXPECT_FALSE(m.foreground());
  a.applicationDidBecomeActive();
  EXPECT_TRUE(m.foreground());

  window->showMinimized();
  ASSERT_TRUE(waitUntil([&] { return window->isMinimized(); }));
  EXPECT_FALSE(m.foreground()) << "minimised";
  a.applicationDidBecomeActive();
  EXPECT_FALSE(m.foreground()) << "active while minimised";
  window->showNormal();
  ASSERT_TRUE(waitUntil([&] { return !window->isMinimized(); }));
  EXPECT_TRUE(m.foreground()) << "restored";

  // Closing hides the same window, which keeps the root view and its state.
  MacRootView* view = a.rootView();
  view->state().setMessage("a draft");
  window->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(m.foreground()) << "closed";
  a.applicationDidBecomeActive();
  EXPECT_FALSE(m.foreground()) << "active while closed";

  // The tray's "Open Harbrix App" shows it again.
  QAction* open = a.menuBar()->menu()->actions().value(0);
  ASSERT_TRUE(open != nullptr && open->text() == "Open Harbrix App");
  open->trigger();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(a.rootView(), view);
  EXPECT_EQ(view->state().message(), "a draft");
  EXPECT_TRUE(m.foreground()) << "reopened";

  // Minimised, then opened from the tray: restored.
  window->showMinimized();
  ASSERT_TRUE(waitUntil([&] { return window->isMinimized(); }));
  open->trigger();
  EXPECT_FALSE(window->isMinimized());
  EXPECT_TRUE(m.foreground());
}

TEST_F(HarbrixAppTest, ActivationRefreshesInBackgroundOnlyInFrontWithAnAccount) {
  storeAccount();
  HarbrixApp& a = launch();
  MacAppModel& m = a.model();
  ASSERT_TRUE(m.session().has_value());
  ASSERT_TRUE(waitUntil([&] { return !m.busy(); }));

  a.window()->showMinimized();
  ASSERT_TRUE(waitUntil([&] { return a.window()->isMinimized(); }));
  service.clearRequests();
  a.applicationDidBecomeActive();
  flushTasks();
  EXPECT_FALSE(m.foreground());
  EXPECT_EQ(refreshes(), 0) << "no refresh while minimised";

  a.showWindow();
  flushTasks();
  EXPECT_EQ(refreshes(), 0) << "showing the window alone does not refresh";
  a.applicationDidResignActive();
  a.applicationDidBecomeActive();
  EXPECT_TRUE(m.foreground());
  ASSERT_TRUE(waitUntil([&] { return count("/support/unread-count") == 1 && !m.busy(); }));
  EXPECT_EQ(refreshes(), 1);
  EXPECT_EQ(m.error(), std::nullopt);
}

TEST_F(HarbrixAppTest, QuittingRemovesTheTrayItemAndStopsTheModelButLeavesTheTunnelUp) {
  storeAccount();
  HarbrixApp& a = launch();
  ASSERT_TRUE(waitUntil([&] { return !monitors.empty() && monitors.back()->starts == 1; }));
  tunnel->setStatus(platform::NEVPNStatus::connected);
  EXPECT_EQ(trayShown, 1);

  a.applicationWillTerminate();
  EXPECT_EQ(trayShown, 0);
  EXPECT_EQ(monitors.back()->stops, 1) << "the model stopped its path monitor";
  flushTasks();
  EXPECT_EQ(tunnel->disconnects, 0);
  EXPECT_EQ(tunnel->status(), platform::NEVPNStatus::connected);
}

}  // namespace
}  // namespace harbrix
