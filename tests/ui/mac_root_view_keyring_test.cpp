// The root view on a model of fakes, the local test service and a private
// Secret Service (the account lives in the keychain): the headers, the lines,
// the spinner, the composer reset, the sheets and the alerts as the user meets
// them. Every look is saved under build/screenshots.

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>
#include <QWindow>

#include "ui/alert_dialog.h"
#include "ui/country_flag.h"
#include "ui/fitting_label.h"
#include "ui/help_page.h"
#include "ui/home_page.h"
#include "ui/mac_root_view.h"
#include "ui/picker_overlay.h"
#include "ui/root_view_dialogs.h"
#include "ui/root_view_rules.h"
#include "ui/style.h"
#include "ui/welcome_page.h"
#include "ui_model_fixture.h"
#include "ui_test_support.h"

namespace harbrix {
namespace {

using platform::NEVPNStatus;
using testing::findByAccessibleName;
using testing::flushTasks;
using testing::run;
using testing::screenshot;
using testing::waitUntil;
using Page = MacAppModel::Page;

// Owns the view under test in a unique_ptr; TearDown destroys it before the base fixture's own
// teardown runs, and the looped tests reset it by hand before destroyModel() so that no view is
// left standing over a destroyed model.
class MacRootViewTest : public testing::UiModelFixture {
 protected:
  // The view at the window's size, laid out as on screen.
  MacRootView& show(MacAppModel& m) {
    // Replacing the pointer destroys any earlier view, and the fixed 390 by 700 size is the one
    // that every geometry check and screenshot below is measured against.
    view = std::make_unique<MacRootView>(m);
    view->resize(390, 700);
    view->show();
    return *view;
  }

  template <typename T = QWidget>
  T* find(const QString& name) {
    return findByAccessibleName<T>(view.get(), name);
  }
  // isVisibleTo(view) judges visibility relative to the root view rather than the screen, and a
  // null pointer counts as hidden, so a failed lookup reads as "not shown" instead of crashing.
  bool shown(QWidget* widget) { return widget != nullptr && widget->isVisibleTo(view.get()); }
  QString headerTitle() {
    // The page header's title label carries the title as its name.
    for (QLabel* label : view->findChildren<QLabel*>()) {
      // Takes the first visible label drawn at 21 pixels, which holds only while the header title
      // is the one visible label of that size; with none found the result is an empty string.
      if (label->font().pixelSize() == 21 && shown(label)) return label->text();
    }
    return {};
  }
  QWidget* currentPage() {
    auto* stack = view->findChild<QStackedWidget*>();
    QWidget* current = stack->currentWidget();
    // Pages wrapped in a scroll area are unwrapped to the first item of the scroll content's
    // layout, so a qobject_cast to the page class works for wrapped and bare pages alike; this
    // expects that content to have a layout with at least one item.
    if (auto* area = qobject_cast<QScrollArea*>(current)) {
      return area->widget()->layout()->itemAt(0)->widget();
    }
    return current;
  }

  void TearDown() override {
    view.reset();
    UiModelFixture::TearDown();
  }

  std::unique_ptr<MacRootView> view;
};

TEST_F(MacRootViewTest, SignedOutShowsThePageHeaderAndTheWelcomePage) {
  MacAppModel& m = makeUiModel();
  ASSERT_TRUE(run(m.start()));
  show(m);
  // While signed out, each of these three pages falls back to the welcome page under the brand
  // header, with Home shown and the menu button hidden.
  for (const Page page : {Page::home, Page::help, Page::settings}) {
    m.setPage(page);
    EXPECT_EQ(headerTitle(), "Harbrix") << MacAppModel::rawValue(page);
    EXPECT_TRUE(qobject_cast<WelcomePage*>(currentPage()) != nullptr);
    EXPECT_TRUE(shown(find("Home")));
    EXPECT_FALSE(shown(find("Open menu")));
  }
  screenshot(*view, "root_view_signed_out_settings");
  m.setPage(Page::recovery);
  EXPECT_EQ(headerTitle(), "Restore account");
  screenshot(*view, "root_view_signed_out_recovery");
  find<QAbstractButton>("Home")->click();
  EXPECT_EQ(m.page(), Page::home);
}

TEST_F(MacRootViewTest, HomeHeaderBadgeFollowsTheUnreadCount) {
  MacAppModel& m = signedIn();
  show(m);
  // Zero hides the badge, 1 and 99 show the count as is, and 100 is capped to "99+".
  const std::pair<std::int64_t, QString> cases[] = {{0, ""}, {1, "1"}, {99, "99"}, {100, "99+"}};
  for (const auto& [unread, text] : cases) {
    SCOPED_TRACE(unread);
    scriptRefresh(unread);
    ASSERT_TRUE(run(m.refresh()));
    ASSERT_EQ(m.unread(), unread);
    // The help desk button's accessible name depends on the unread count, so it is looked up
    // afresh for each case.
    auto* button = find<QAbstractButton>(root_view::helpDeskAccessibleName(unread));
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(shown(button));
    QLabel* badge = nullptr;
    // The badge is taken as the last label with an 11-pixel font; this works only while no other
    // label uses that size.
    for (QLabel* label : view->findChildren<QLabel*>()) {
      if (label->font().pixelSize() == 11) badge = label;
    }
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(shown(badge), !text.isEmpty());
    if (!text.isEmpty()) {
      EXPECT_EQ(badge->text(), text);
      // Even a one-digit badge keeps a width of at least 21 pixels.
      EXPECT_GE(badge->width(), 21);
      // Over the button's top-trailing corner, 7 past it both ways.
      EXPECT_EQ(badge->geometry().top(), button->geometry().top() - 7);
      EXPECT_EQ(badge->geometry().right(), button->geometry().right() + 7);
    }
    const QImage shot = screenshot(*view, QStringLiteral("root_view_home_unread_%1").arg(unread));
    // No server chosen: the globe stands for its flag, beside "Select region".
    const HomePage* home = view->findChild<HomePage*>();
    EXPECT_TRUE(home->flag()->isVisible());
    EXPECT_LE(home->flag()->geometry().right(), home->country()->geometry().left());
    // More than 100 painted pixels inside the flag's rectangle show that the globe was actually
    // drawn, not only laid out.
    EXPECT_GT(testing::paintedPixels(shot, testing::rectIn(*home->flag(), *view)), 100);
  }
}

TEST_F(MacRootViewTest, HeaderButtonsOpenTheHelpDeskAndTheMenu) {
  MacAppModel& m = signedIn();
  show(m);
  EXPECT_FALSE(shown(view->findChild<PickerOverlay*>()));
  find<QAbstractButton>("Open menu")->click();
  // Opening the menu sets the view state's picker to "menu", and the overlay then covers the whole
  // view; setting the picker to nullopt hides it again.
  EXPECT_EQ(view->state().picker(), QStringLiteral("menu"));
  EXPECT_TRUE(shown(view->findChild<PickerOverlay*>()));
  EXPECT_EQ(view->findChild<PickerOverlay*>()->geometry(), view->rect());
  view->state().setPicker(std::nullopt);
  EXPECT_FALSE(shown(view->findChild<PickerOverlay*>()));

  // The server list keeps the home header and page under the overlay.
  m.setPage(Page::regions);
  EXPECT_TRUE(shown(view->findChild<PickerOverlay*>()));
  EXPECT_TRUE(shown(find("Open menu")));
  EXPECT_TRUE(qobject_cast<HomePage*>(currentPage()) != nullptr);
  m.setPage(Page::home);

  // With no unread messages the button's name is the count-0 form; opening help runs
  // asynchronously, so the test waits for the help page and for the model to stop being busy.
  find<QAbstractButton>(root_view::helpDeskAccessibleName(0))->click();
  ASSERT_TRUE(waitUntil([&] { return m.page() == Page::help && !m.busy(); }));
  EXPECT_EQ(headerTitle(), "Help Desk");
  EXPECT_TRUE(qobject_cast<HelpPage*>(currentPage()) != nullptr);
  screenshot(*view, "root_view_help_header");
}

TEST_F(MacRootViewTest, MessageAndExtensionStatusLines) {
  MacAppModel& m = signedIn();
  show(m);
  auto* status = find<QLabel>("Extension status");
  auto* message = find<QLabel>("Message");
  EXPECT_FALSE(shown(status));
  EXPECT_FALSE(shown(message));

  // A failed extension state shows its own message in the Extension status line, in system red.
  installer->setState(ExtensionStatus::failed(1));
  EXPECT_TRUE(shown(status));
  EXPECT_EQ(status->text(), QString::fromStdString(*ExtensionStatus::failed(1).message()));
  EXPECT_EQ(status->palette().color(QPalette::WindowText), Style::systemRed());

  // A 500 on refresh sets the model error, which the Message line shows verbatim.
  service.script({.status = 500});
  ASSERT_TRUE(run(m.refresh()));
  ASSERT_TRUE(m.error().has_value());
  EXPECT_TRUE(shown(message));
  EXPECT_EQ(message->text(), QString::fromStdString(*m.error()));
  EXPECT_EQ(message->palette().color(QPalette::WindowText), Style::systemRed());
  screenshot(*view, "root_view_message_and_failed_extension");

  // Awaiting approval drops the red for the muted colour, and once the tunnel reports connected
  // the status line hides.
  installer->setState(ExtensionStatus::awaitingApproval());
  EXPECT_EQ(status->palette().color(QPalette::WindowText), Style::muted());
  screenshot(*view, "root_view_awaiting_approval");
  tunnel->setStatus(NEVPNStatus::connected);
  EXPECT_FALSE(shown(status));
}

// The small spinner shows for foreground work only.
TEST_F(MacRootViewTest, SpinnerHiddenDuringAConnectionAttemptOrABackgroundRefresh) {
  struct Case {
    const char* name;
    bool spinner;
  };
  const Case cases[] = {
      {"foreground refresh", true}, {"connection attempt", false}, {"background refresh", false}};
  // Each case builds its own signed-in model and view and destroys both at the end, so no busy
  // state carries into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MacAppModel& m = signedIn();
    show(m);
    auto* spinner = find("Busy");
    ASSERT_NE(spinner, nullptr);
    EXPECT_FALSE(shown(spinner));
    const std::string name = c.name;
    if (name == "connection attempt") {
      // With the refresh gate closed the connection attempt stops partway, so busy and connecting
      // can be checked while it is still running; the wait ends once the tunnel has a caller held
      // at the gate.
      tunnel->refreshGate.close();
      testing::begin(m.toggleVPN());
      ASSERT_TRUE(waitUntil([&] { return tunnel->refreshGate.waiting > 0; }));
      EXPECT_TRUE(m.connecting());
    } else {
      // Holding the next request keeps the refresh in flight; the check waits until the service
      // has no scripts left pending before it reads the model's state.
      holdNextRequest();
      testing::begin(name == "background refresh" ? m.refreshInBackground() : m.refresh());
      ASSERT_TRUE(waitUntil([&] { return service.pendingScripts() == 0; }));
      EXPECT_EQ(m.refreshingInBackground(), name == "background refresh");
    }
    // The model is busy in all three cases; only the spinner's visibility differs, which is what
    // separates foreground work from the rest.
    ASSERT_TRUE(m.busy());
    EXPECT_EQ(shown(spinner), c.spinner);
    if (c.spinner) screenshot(*view, "root_view_busy");
    view.reset();
    destroyModel();
  }
}

TEST_F(MacRootViewTest, ASignInChangeEmptiesTheComposer) {
  MacAppModel& m = makeUiModel();
  ASSERT_TRUE(run(m.start()));
  MacRootView& v = show(m);
  // Fills both composer fields; the picture bytes only have to be present, since the checks read
  // nothing but whether the field is set.
  const auto draft = [&] {
    v.state().setMessage("a draft");
    v.state().setSupportPicture(QByteArray("\xff\xd8jpeg"));
  };
  draft();
  // Changes that keep the user keep the draft.
  m.setPage(Page::help);
  EXPECT_EQ(v.state().message(), "a draft");

  // Creating an account moves the model from signed out to signed in, and that change empties both
  // the message and the picture.
  ASSERT_TRUE(run(m.createAccount("")));
  ASSERT_TRUE(m.session().has_value());
  EXPECT_EQ(v.state().message(), "");
  EXPECT_EQ(v.state().supportPicture(), std::nullopt);

  draft();
  // A refresh keeps the same user and so keeps the draft, while deleting the account signs out and
  // empties it again.
  ASSERT_TRUE(run(m.refresh()));
  EXPECT_EQ(v.state().message(), "a draft");
  ASSERT_TRUE(run(m.deleteAccount()));
  ASSERT_FALSE(m.session().has_value());
  EXPECT_EQ(v.state().message(), "");
  EXPECT_EQ(v.state().supportPicture(), std::nullopt);
}

TEST_F(MacRootViewTest, AlertsShowTheirTextsAndRunTheirActionOnlyWhenConfirmed) {
  struct Case {
    const char* title;
    const char* confirm;
    const char* message;
    std::function<void(RootViewState&)> raise;
    std::function<bool(RootViewState&)> raised;
    std::function<AlertDialog*(RootViewDialogs&)> alert;
    std::function<bool()> happened;
  };
  // A 32-character recovery code is set in the state before the restore confirm is raised.
  const std::string recoveryCode(32, 'r');
  // Each case gives the alert's texts, how to raise it through the view state, how to read that
  // flag back, where the dialog lives, and an observable effect of confirming.
  const Case cases[] = {
      {"Restore another account?", "Restore account",
       "Your current account will be replaced on this Mac. Save its recovery code first. "
       "Restoring transfers the other account\u2019s VPN access from its previous device.",
       [&](RootViewState& s) {
         s.setRecovery(QString::fromStdString(recoveryCode));
         s.setRestoreConfirm(true);
       },
       [](RootViewState& s) { return s.restoreConfirm(); },
       [](RootViewDialogs& d) { return d.restoreAlert(); },
       [&] { return count("/auth/auto/recover") == 1; }},
      {"Delete your Harbrix account?", "Delete account",
       "Your account, devices and recovery code will be permanently removed.",
       [](RootViewState& s) { s.setDeleteConfirm(true); },
       [](RootViewState& s) { return s.deleteConfirm(); },
       [](RootViewDialogs& d) { return d.deleteAlert(); },
       [&] { return !model->session().has_value(); }},
      {"Remove Harbrix VPN setup?", "Remove VPN setup",
       "Disconnect Harbrix first. Only this Mac version\u2019s VPN profile and extension will be "
       "removed. Your account stays available.",
       [](RootViewState& s) { s.setRemoveConfirm(true); },
       [](RootViewState& s) { return s.removeConfirm(); },
       [](RootViewDialogs& d) { return d.removeAlert(); },
       [&] { return tunnel->removals == 1 && installer->deactivations == 1; }},
  };
  // Every case starts from a fresh signed-in model and view, so the effect of one confirmation
  // cannot be seen by the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    MacAppModel& m = signedIn();
    MacRootView& v = show(m);
    AlertDialog* alert = c.alert(v.dialogs());
    EXPECT_FALSE(alert->isVisible());

    // Cancel runs first and confirm second on the same dialog, so the effect must stay absent
    // after cancelling and appear only after confirming.
    for (const bool confirm : {false, true}) {
      c.raise(v.state());
      ASSERT_TRUE(alert->isVisible());
      EXPECT_EQ(alert->accessibleName(), QString::fromUtf8(c.title));
      // A window of the app's window.
      ASSERT_NE(alert->windowHandle(), nullptr);
      EXPECT_EQ(alert->windowHandle()->transientParent(), view->windowHandle());
      auto* title = findByAccessibleName<QLabel>(alert, QString::fromUtf8(c.title));
      auto* message = findByAccessibleName<QLabel>(alert, QString::fromUtf8(c.message));
      auto* cancel = findByAccessibleName<QPushButton>(alert, "Cancel");
      auto* confirming = findByAccessibleName<QPushButton>(alert, QString::fromUtf8(c.confirm));
      ASSERT_TRUE(title != nullptr && message != nullptr);
      ASSERT_TRUE(cancel != nullptr && confirming != nullptr);
      // The file name comes from the confirm text with spaces made underscores, for example
      // "Delete account" gives alert_Delete_account.
      const QImage shot =
          screenshot(*alert, QStringLiteral("alert_%1").arg(c.confirm).replace(' ', '_'));
      EXPECT_EQ(title->text(), QString::fromUtf8(c.title));
      EXPECT_EQ(message->text(), QString::fromUtf8(c.message));
      // The title stands apart: bold and larger, above the message.
      EXPECT_EQ(title->font().weight(), QFont::Bold);
      EXPECT_LT(message->font().weight(), QFont::Bold);
      EXPECT_GT(title->fontInfo().pixelSize(), message->fontInfo().pixelSize());
      EXPECT_LE(title->geometry().bottom(), message->geometry().top());
      // Below them, "Cancel" first and the confirming button last, at the
      // trailing end, on one row; both painted.
      const QRect cancelRect = testing::rectIn(*cancel, *alert);
      const QRect confirmRect = testing::rectIn(*confirming, *alert);
      EXPECT_GT(cancelRect.top(), message->geometry().bottom());
      EXPECT_EQ(cancelRect.top(), confirmRect.top());
      EXPECT_LT(cancelRect.right(), confirmRect.left());
      // The one-pixel slack lets the confirming button end just short of the message's right edge
      // and still count as trailing.
      EXPECT_GE(confirmRect.right(), message->geometry().right() - 1);
      EXPECT_GT(testing::paintedPixels(shot, cancelRect), 0);
      EXPECT_GT(testing::paintedPixels(shot, confirmRect), 0);
      (confirm ? confirming : cancel)->click();
      EXPECT_FALSE(alert->isVisible());
      // Either button clears the flag in the view state that raised the alert.
      EXPECT_FALSE(c.raised(v.state()));
      if (confirm) {
        EXPECT_TRUE(waitUntil([&] { return c.happened() && !m.busy(); }));
      } else {
        // After a cancel, pending tasks are run first, so an action that had wrongly started would
        // have had its chance to show its effect.
        flushTasks();
        EXPECT_FALSE(c.happened());
      }
    }
    view.reset();
    destroyModel();
  }
}

TEST_F(MacRootViewTest, RecoverySheetClosesAndClearsTheReceiptByButtonOrEscape) {
  MacAppModel& m = signedIn();
  MacRootView& v = show(m);
  QDialog* sheet = v.dialogs().recoverySheet();
  EXPECT_FALSE(sheet->isVisible());
  for (const bool escape : {true, false}) {
    SCOPED_TRACE(escape ? "escape" : "button");
    // showRecovery sets the model's recovery receipt, and the view opens the sheet in response;
    // the loop runs it twice, once for each way of closing.
    m.showRecovery();
    ASSERT_TRUE(m.recoveryReceipt().has_value());
    ASSERT_TRUE(sheet->isVisible());
    auto* code = findByAccessibleName<QTextEdit>(sheet, "Recovery code");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->toPlainText(), QString::fromStdString(account->recoveryCode));
    EXPECT_TRUE(code->isReadOnly());
    EXPECT_TRUE(code->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    EXPECT_NE(findByAccessibleName<QLabel>(sheet, "Save your recovery code"), nullptr);
    // A window of the app's window.
    ASSERT_NE(sheet->windowHandle(), nullptr);
    EXPECT_EQ(sheet->windowHandle()->transientParent(), view->windowHandle());
    if (escape) {
      // The code reads as one piece: even lines, and no caret in the box
      // when it has the focus.
      ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
      code->setFocus();
      QTextCursor end = code->textCursor();
      end.movePosition(QTextCursor::End);
      code->setTextCursor(end);
      const QImage shot = screenshot(*sheet, "sheet_recovery_code");
      std::vector<int> lines;
      QTextLayout* layout = code->document()->begin().layout();
      // Collects the character count of each laid-out line of the single text block; the
      // 32-character code must split into two lines of 16.
      for (int i = 0; i < layout->lineCount(); ++i) lines.push_back(layout->lineAt(i).textLength());
      const int length = static_cast<int>(account->recoveryCode.size());
      ASSERT_EQ(length, 32);
      EXPECT_EQ(lines, (std::vector<int>{16, 16}));
      // Where a caret would stand, the box draws the same with the focus as
      // without it.
      ASSERT_TRUE(code->hasFocus());
      // The caret's rectangle is mapped from the viewport into sheet coordinates and widened by 2
      // pixels on each side, then compared between the focused screenshot and a grab taken after
      // focus moves away; equal pixels mean no caret was drawn.
      const QRect caret = code->cursorRect()
                              .translated(code->viewport()->mapTo(sheet, QPoint(0, 0)))
                              .adjusted(-2, 0, 2, 0);
      findByAccessibleName<QPushButton>(sheet, "I saved my code")->setFocus();
      ASSERT_FALSE(code->hasFocus());
      EXPECT_EQ(shot.copy(caret), sheet->grab().toImage().copy(caret));
      QTest::keyClick(sheet, Qt::Key_Escape);
    } else {
      findByAccessibleName<QPushButton>(sheet, "I saved my code")->click();
    }
    // Escape and the button end the same way: the sheet is hidden and the receipt cleared.
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(m.recoveryReceipt(), std::nullopt);
  }
}

TEST_F(MacRootViewTest, NameSheetStaysOpenOnARefusedNameAndClosesOnASavedOne) {
  MacAppModel& m = signedIn();
  MacRootView& v = show(m);
  QDialog* sheet = v.dialogs().nameSheet();
  v.state().setNamePrompt(true);
  ASSERT_TRUE(sheet->isVisible());
  auto* field = findByAccessibleName<QLineEdit>(sheet, "Account name");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->placeholderText(), "Account name");
  // Typing into the field updates the view state's name as it goes.
  QTest::keyClicks(field, "Swift Otter");
  EXPECT_EQ(v.state().name(), "Swift Otter");

  // With a 500 scripted for the save, the sheet must stay open and show the model's error instead
  // of closing.
  service.script({.status = 500});
  findByAccessibleName<QPushButton>(sheet, "Save")->click();
  ASSERT_TRUE(waitUntil([&] { return m.error().has_value() && !m.busy(); }));
  flushTasks();
  EXPECT_TRUE(sheet->isVisible());
  QLabel* error = nullptr;
  // The error label has no accessible name of its own, so it is found by its text, keeping the
  // last label that matches.
  for (QLabel* label : sheet->findChildren<QLabel*>()) {
    if (label->text() == QString::fromStdString(*m.error())) error = label;
  }
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(error->palette().color(QPalette::WindowText), Style::red());
  screenshot(*sheet, "sheet_account_name_refused");

  // The second save has no failure scripted, so it succeeds and closes the sheet; two calls to the
  // name endpoint show that both saves reached the service.
  findByAccessibleName<QPushButton>(sheet, "Save")->click();
  ASSERT_TRUE(waitUntil([&] { return !sheet->isVisible(); }));
  EXPECT_FALSE(v.state().namePrompt());
  EXPECT_EQ(m.error(), std::nullopt);
  EXPECT_EQ(count("/auth/auto/name"), 2);

  // Cancel closes the sheet and clears the prompt without a further save.
  v.state().setNamePrompt(true);
  findByAccessibleName<QPushButton>(sheet, "Cancel")->click();
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_FALSE(v.state().namePrompt());
}

}  // namespace
}  // namespace harbrix
