#include "ui/harbrix_app.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QKeySequence>
#include <QLayout>
#include <QMenuBar>
#include <QPixmap>
#include <QScreen>
#include <QStyle>
#include <QWindowStateChangeEvent>

#include "app/mac_app_model.h"
#include "platform/bundle/bundle.h"
#include "platform/prefs/preferences.h"
#include "portal/system_credential_vault.h"
#include "tasks/task.h"
#include "ui/about_panel.h"
#include "ui/app_icon.h"
#include "ui/dialog_placement.h"
#include "ui/mac_root_view.h"
#include "ui/menu_bar_controller.h"
#include "ui/system_menu_bar_host.h"

namespace harbrix {

namespace {

// The window's size that gives `content` `size`: the window's own rows (the
// menu bar, unless the desktop shows menus elsewhere) come on top of it. The
// window's layout is run once at `size` to see what they take.
QSize windowSizeFor(QMainWindow& window, const QWidget& content, QSize size) {
  window.resize(size);
  window.layout()->invalidate();
  window.layout()->activate();
  return size + (size - content.size());
}

}  // namespace

HarbrixApp::HarbrixApp(std::unique_ptr<PortalClient> portal)
    : HarbrixApp(std::make_unique<MacAppModel>(std::move(portal),
                                               std::make_unique<SystemCredentialVault>(), nullptr,
                                               nullptr, &platform::Preferences::standard()),
                 std::make_unique<SystemMenuBarHost>(), platform::Preferences::standard(),
                 platform::Bundle::main()) {}

HarbrixApp::HarbrixApp(std::unique_ptr<MacAppModel> model, std::unique_ptr<MenuBarHosting> host,
                       platform::Preferences& defaults, const platform::Bundle& bundle)
    : defaults_(defaults), bundle_(bundle), host_(std::move(host)), model_(std::move(model)) {
  auto* application = qGuiApp;
  // Closing the window leaves the app running; the tray item shows it again.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  active_ = QGuiApplication::applicationState() == Qt::ApplicationActive;
  connect(application, &QGuiApplication::applicationStateChanged, this,
          &HarbrixApp::applicationStateChanged);
  connect(application, &QCoreApplication::aboutToQuit, this, &HarbrixApp::applicationWillTerminate);
  // No window yet: not in front.
  updateWindowActivity();
}

HarbrixApp::~HarbrixApp() {
  if (window_) window_->removeEventFilter(this);
}

void HarbrixApp::applicationDidFinishLaunching() {
  if (window_) return;
  // Every window of the app carries its icon (X11's _NET_WM_ICON), for task
  // bars and window switchers that do not look the app up by its desktop entry.
  if (const QImage icon = appIcon(bundle_); !icon.isNull()) {
    QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon)));
  }
  window_ = std::make_unique<QMainWindow>();
  window_->setWindowTitle(QStringLiteral("Harbrix App"));
  rootView_ = new MacRootView(*model_, std::nullopt, window_.get());
  // The minimum is the content's; the window's own follows from its layout.
  rootView_->setMinimumSize(kContentMinimum);
  window_->setCentralWidget(rootView_);
  // The menu comes before the size: the window grows by the menu bar.
  buildMainMenu();
  window_->setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter,
                                           windowSizeFor(*window_, *rootView_, kContentSize),
                                           QGuiApplication::primaryScreen()->availableGeometry()));
  window_->installEventFilter(this);
  window_->show();
  window_->raise();
  window_->activateWindow();
  updateWindowActivity();

  spawn([&model = *model_]() -> Task<> { co_await model.start(); });
}

void HarbrixApp::buildMainMenu() {
  QMenuBar* bar = window_->menuBar();
  QMenu* appMenu = bar->addMenu(QStringLiteral("Harbrix App"));
  appMenu->addAction(QStringLiteral("About Harbrix App"), this, &HarbrixApp::showAbout);

  menuBar_ = std::make_unique<MenuBarController>(
      std::move(host_),
      MenuBarController::templateImage(bundle_.urlForResource("MenuBarTemplate", "png")), defaults_,
      [self = QPointer<HarbrixApp>(this)] {
        if (self) self->showWindow();
      },
      [] { QCoreApplication::quit(); });

  appMenu->addAction(menuBar_->visibilityMenuItem());
  appMenu->addSeparator();
  QAction* quit =
      appMenu->addAction(QStringLiteral("Quit Harbrix App"), qApp, &QCoreApplication::quit);
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->setShortcutContext(Qt::ApplicationShortcut);

  // The edit commands go to whichever widget has the focus, when it has the
  // command (a text field of the root view has all four).
  QMenu* edit = bar->addMenu(QStringLiteral("Edit"));
  const std::pair<const char*, QKeyCombination> commands[] = {
      {"Cut", Qt::CTRL | Qt::Key_X},
      {"Copy", Qt::CTRL | Qt::Key_C},
      {"Paste", Qt::CTRL | Qt::Key_V},
      {"Select All", Qt::CTRL | Qt::Key_A},
  };
  const char* commandSlots[] = {"cut", "copy", "paste", "selectAll"};
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    QAction* action = edit->addAction(QString::fromLatin1(commands[i].first));
    action->setShortcut(QKeySequence(commands[i].second));
    connect(action, &QAction::triggered, this, [slot = commandSlots[i]] {
      if (QWidget* focused = QApplication::focusWidget()) {
        QMetaObject::invokeMethod(focused, slot);
      }
    });
  }
}

void HarbrixApp::showAbout() {
  // One panel, made on first use and brought back to the front after that.
  if (!about_) about_ = new AboutPanel(bundle_, window_.get());
  if (!about_->isVisible()) placeAlert(*about_, *window_);
  about_->show();
  about_->raise();
  about_->activateWindow();
}

void HarbrixApp::updateWindowActivity() {
  model_->setForeground(active_ && window_ && window_->isVisible() && !window_->isMinimized());
}

void HarbrixApp::showWindow() {
  if (!window_) return;
  if (window_->isMinimized()) window_->showNormal();
  window_->show();
  window_->raise();
  window_->activateWindow();
  updateWindowActivity();
}

void HarbrixApp::applicationStateChanged(Qt::ApplicationState state) {
  const bool active = state == Qt::ApplicationActive;
  if (active == active_) return;
  if (active) {
    applicationDidBecomeActive();
  } else {
    applicationDidResignActive();
  }
}

void HarbrixApp::applicationDidBecomeActive() {
  active_ = true;
  updateWindowActivity();
  if (model_->foreground() && model_->session()) {
    spawn([&model = *model_]() -> Task<> { co_await model.refreshInBackground(); });
  }
}

void HarbrixApp::applicationDidResignActive() {
  active_ = false;
  model_->setForeground(false);
}

void HarbrixApp::applicationWillTerminate() {
  if (menuBar_) menuBar_->stop();
  model_->stop();
}

bool HarbrixApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_.get()) {
    switch (event->type()) {
      case QEvent::Close:
        // The window only hides; the app runs on in the tray.
        model_->setForeground(false);
        break;
      case QEvent::WindowStateChange: {
        const auto* change = static_cast<QWindowStateChangeEvent*>(event);
        if (window_->isMinimized()) {
          model_->setForeground(false);
        } else if (change->oldState().testFlag(Qt::WindowMinimized)) {
          updateWindowActivity();
        }
        break;
      }
      default:
        break;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace harbrix
