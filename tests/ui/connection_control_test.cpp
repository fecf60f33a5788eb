#include "ui/connection_control.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QSignalSpy>
#include <QVBoxLayout>

#include "ui/activity_spinner.h"
#include "ui/connection_switch.h"
#include "ui/style.h"
#include "ui_test_support.h"

namespace harbrix {
namespace {

using platform::NEVPNStatus;

struct Case {
  const char* name;
  NEVPNStatus status;
  bool connecting;
  QColor track;
  bool knobTrailing;
  bool spinner;
  QString word;
  QString label;
  QString value;
};

// The control on a white page, as the home page shows it.
struct Page {
  Page() {
    root.setAutoFillBackground(true);
    QPalette white = root.palette();
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::WindowText, Style::ink());
    root.setPalette(white);
    auto* stack = new QVBoxLayout(&root);
    stack->setContentsMargins(24, 24, 24, 24);
    control = new ConnectionControl([this] { ++clicks; });
    control->setReduceMotion(true);
    stack->addWidget(control);
    root.resize(390, 260);
    root.show();
  }
  QWidget root;
  ConnectionControl* control;
  int clicks = 0;
};

TEST(ConnectionControl, DrawsTrackKnobSpinnerWordAndAccessibilityForEachState) {
  testing::ensureApp();
  const Case cases[] = {
      {"offline", NEVPNStatus::disconnected, false, Style::greyTrack(), false, false, "Offline",
       "Connect VPN", "Offline"},
      {"connecting-model", NEVPNStatus::disconnected, true, Style::orange(), true, true,
       "Connecting…", "Disconnect VPN", "Connecting"},
      {"connecting", NEVPNStatus::connecting, false, Style::orange(), true, true, "Connecting…",
       "Disconnect VPN", "Connecting"},
      {"online", NEVPNStatus::connected, false, Style::green(), true, false, "Online",
       "Disconnect VPN", "Online"},
      // The system already reports connected while the model's attempt runs.
      {"online-still-connecting", NEVPNStatus::connected, true, Style::green(), true, true,
       "Online", "Disconnect VPN", "Online"},
      {"reasserting", NEVPNStatus::reasserting, false, Style::orange(), true, true, "Connecting…",
       "Disconnect VPN", "Connecting"},
      // Busy but not on: the knob goes back while the spinner turns.
      {"disconnecting", NEVPNStatus::disconnecting, false, Style::orange(), false, true,
       "Disconnecting…", "Connect VPN", "Connecting"},
      {"invalid", NEVPNStatus::invalid, false, Style::greyTrack(), false, false, "Offline",
       "Connect VPN", "Offline"},
  };
  // One control through every state, so each row also checks the way out of
  // the one before it.
  Page page;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    page.control->setState(c.status, c.connecting);
    const QImage shot =
        testing::screenshot(page.root, QStringLiteral("connection-control-") + c.name);

    auto* button = testing::findByAccessibleName<QAbstractButton>(&page.root, c.label);
    ASSERT_NE(button, nullptr);
    auto* toggle = qobject_cast<ConnectionSwitch*>(button);
    ASSERT_NE(toggle, nullptr);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    EXPECT_EQ(accessible->text(QAccessible::Name), c.label);
    EXPECT_EQ(accessible->text(QAccessible::Value), c.value);

    // The capsule is 156 x 104; the knob a 92-point circle 6 in from its end.
    const QRect track = toggle->trackRect().translated(toggle->mapTo(&page.root, QPoint(0, 0)));
    EXPECT_EQ(track.size(), QSize(156, 104));
    const int knobY = track.top() + 6 + 46 - 25;  // above the spinner
    const QPoint leadingKnob(track.left() + 6 + 46, knobY);
    const QPoint trailingKnob(track.right() - 6 - 46, knobY);
    const QPoint knob = c.knobTrailing ? trailingKnob : leadingKnob;
    const QPoint bare = c.knobTrailing ? leadingKnob : trailingKnob;
    EXPECT_EQ(shot.pixelColor(knob), QColor(Qt::white));
    EXPECT_EQ(shot.pixelColor(bare), c.track);
    EXPECT_EQ(shot.pixelColor(track.center().x(), track.top() + 2), c.track);

    ActivitySpinner* spinner = toggle->spinner();
    EXPECT_EQ(spinner->isVisible(), c.spinner);
    EXPECT_EQ(spinner->isAnimating(), c.spinner);
    if (c.spinner) {
      EXPECT_EQ(spinner->tint(), c.track);
      const QPoint spinnerCentre = spinner->geometry().center();
      const QPoint knobCentre = toggle->knobRect().center().toPoint();
      EXPECT_LE((spinnerCentre - knobCentre).manhattanLength(), 2);
    }

    auto* word = page.root.findChild<QLabel*>();
    ASSERT_NE(word, nullptr);
    EXPECT_EQ(word->text(), c.word);
    EXPECT_EQ(QFontInfo(word->font()).styleName(), "Bold");
    EXPECT_EQ(word->font().pixelSize(), 28);
    // The word sits 24 below the capsule.
    EXPECT_EQ(word->mapTo(&page.root, QPoint(0, 0)).y() - track.bottom() - 1, 24);
  }
}

TEST(ConnectionControl, PressingTheSwitchRunsTheActionInEveryState) {
  testing::ensureApp();
  Page page;
  page.control->setState(NEVPNStatus::disconnected, false);
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(
      testing::findByAccessibleName(&page.root, "Connect VPN"));
  ASSERT_NE(accessible, nullptr);
  accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(page.clicks, 1);

  // The control never disables itself, not even while busy; the page may.
  page.control->setState(NEVPNStatus::connecting, true);
  page.control->switchButton()->click();
  EXPECT_EQ(page.clicks, 2);
  page.control->setEnabled(false);
  page.control->switchButton()->click();
  EXPECT_EQ(page.clicks, 2);
}

TEST(ConnectionControl, KnobSlidesUnlessMotionIsReduced) {
  testing::ensureApp();
  Page page;
  auto* toggle = qobject_cast<ConnectionSwitch*>(page.control->switchButton());
  const qreal leading = toggle->knobRect().left();
  const qreal trailing = leading + 156 - 104;

  // Reduced motion: the knob is at its end as soon as the state changes.
  page.control->setState(NEVPNStatus::connecting, false);
  EXPECT_EQ(toggle->knobRect().left(), trailing);
  EXPECT_NE(toggle->slide()->state(), QAbstractAnimation::Running);
  page.control->setState(NEVPNStatus::disconnected, false);
  EXPECT_EQ(toggle->knobRect().left(), leading);

  // Full motion: the knob starts where it was and arrives when the slide ends.
  page.control->setReduceMotion(false);
  QSignalSpy finished(toggle->slide(), &QAbstractAnimation::finished);
  page.control->setState(NEVPNStatus::connected, false);
  EXPECT_EQ(toggle->slide()->state(), QAbstractAnimation::Running);
  EXPECT_EQ(toggle->slide()->duration(), 200);
  EXPECT_EQ(toggle->slide()->easingCurve().type(), QEasingCurve::InOutQuad);
  EXPECT_LT(toggle->knobRect().left(), trailing);
  ASSERT_TRUE(finished.wait());
  EXPECT_EQ(toggle->knobRect().left(), trailing);
  // The spinner is not shown while connected, wherever the knob was.
  EXPECT_FALSE(toggle->spinner()->isVisible());
}

}  // namespace
}  // namespace harbrix
