#pragma once
// The app delegate: owns the model, the window and the tray item's
// controller for the life of the process.
//
// Start-up: the constructor makes the model (and so its tunnel controller and
// extension installer) and starts nothing. applicationDidFinishLaunching()
// gives the app its icon, builds the one window with the root view and the
// main menu (creating the tray item's controller on the way), shows it, and
// starts the model in a task that nothing waits for. From then on the
// delegate keeps MacAppModel::foreground true only while the app is active
// and its window is shown and not minimised, starts a background refresh when
// the app becomes active with the window in front and an account signed in,
// and stops the model when the app quits (the tunnel stays as it is).
//
// Closing the window only hides it: the app keeps running in the tray, and
// "Open Harbrix App" shows the same window, with the root view's state as it
// was.

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <memory>

#include "ui/menu_bar_hosting.h"

class QMenu;

namespace harbrix {

namespace platform {
class Bundle;
class Preferences;
}  // namespace platform

class AboutPanel;
class MacAppModel;
class MacRootView;
class MenuBarController;
class PortalClient;

class HarbrixApp : public QObject {
  Q_OBJECT

 public:
  // The content, the area the root view gets below the window's menu bar:
  // this size at start, never smaller than the minimum. The window is as
  // much larger as its menu bar takes.
  static constexpr QSize kContentSize{390, 700};
  static constexpr QSize kContentMinimum{360, 640};

  // The shipped app: `portal`, the system keychain, the model's own tunnel
  // controller and installer, the standard preferences, the system tray and
  // the running app's bundle.
  explicit HarbrixApp(std::unique_ptr<PortalClient> portal);
  // For tests: a model on fakes, a tray host of the test's, a preference
  // store and a bundle (the icon, the tray image, the version), which must
  // outlive the delegate.
  HarbrixApp(std::unique_ptr<MacAppModel> model, std::unique_ptr<MenuBarHosting> host,
             platform::Preferences& defaults, const platform::Bundle& bundle);
  ~HarbrixApp() override;
  HarbrixApp(const HarbrixApp&) = delete;
  HarbrixApp& operator=(const HarbrixApp&) = delete;

  MacAppModel& model() const { return *model_; }
  // None until launching finishes.
  QMainWindow* window() const { return window_.get(); }
  MacRootView* rootView() const { return rootView_; }
  MenuBarController* menuBar() const { return menuBar_.get(); }
  // None until "About Harbrix App" first opens it.
  AboutPanel* aboutPanel() const { return about_; }

  // The application's events (connected to the application object by the
  // constructor; public so that the desktop's events can be played).
  void applicationDidFinishLaunching();
  void applicationDidBecomeActive();
  void applicationDidResignActive();
  void applicationWillTerminate();

  // Shows the window again, restored, raised and active: the tray item's
  // "Open Harbrix App".
  void showWindow();

 protected:
  // The window's close, minimise and restore.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildMainMenu();
  void showAbout();
  void updateWindowActivity();
  void applicationStateChanged(Qt::ApplicationState state);

  platform::Preferences& defaults_;
  const platform::Bundle& bundle_;
  std::unique_ptr<MenuBarHosting> host_;  // handed to the controller at launch
  // Declared before the window: the window's views refer to the model.
  std::unique_ptr<MacAppModel> model_;
  std::unique_ptr<QMainWindow> window_;
  MacRootView* rootView_ = nullptr;
  AboutPanel* about_ = nullptr;  // a child of the window
  std::unique_ptr<MenuBarController> menuBar_;
  bool active_ = false;
};

}  // namespace harbrix
