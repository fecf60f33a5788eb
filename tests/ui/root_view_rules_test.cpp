// The root view's rules as tables: the title, the badge, the extension status
// line and the main area by the model's state.

#include "ui/root_view_rules.h"

#include <gtest/gtest.h>

#include "ui/style.h"

namespace harbrix {
namespace {

using platform::NEVPNStatus;
using Page = MacAppModel::Page;

// Signed out, every page but recovery is titled with the app's name; recovery keeps its title
// either way, and regions has its own title only when signed in.
TEST(RootViewRules, TitleByPageAndSignIn) {
  struct Case {
    Page page;
    bool signedIn;
    const char* title;
  };
  const Case cases[] = {
      {Page::recovery, false, "Restore account"}, {Page::home, false, "Harbrix"},
      {Page::regions, false, "Harbrix"},          {Page::help, false, "Harbrix"},
      {Page::settings, false, "Harbrix"},         {Page::home, true, "Harbrix"},
      {Page::regions, true, "Choose a location"}, {Page::help, true, "Help Desk"},
      {Page::settings, true, "Settings"},         {Page::recovery, true, "Restore account"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(root_view::title(c.page, c.signedIn), QString::fromUtf8(c.title))
        << MacAppModel::rawValue(c.page) << " signed in " << c.signedIn;
  }
}

// Zero and negative counts give no badge, 1 to 99 show the number and 100 or more show "99+",
// while the accessible name keeps the full count.
TEST(RootViewRules, UnreadBadgeAndHelpDeskName) {
  const std::pair<std::int64_t, std::optional<QString>> cases[] = {
      {-1, std::nullopt}, {0, std::nullopt}, {1, "1"}, {99, "99"}, {100, "99+"}, {5000, "99+"}};
  for (const auto& [unread, text] : cases) {
    EXPECT_EQ(root_view::unreadBadgeText(unread), text) << unread;
  }
  EXPECT_EQ(root_view::helpDeskAccessibleName(100), "Help Desk, 100 unread messages");
}

TEST(RootViewRules, ExtensionStatusLineConditionsAndColours) {
  // A failed state is used where the page, the VPN status or sign-in should hide the line, so its
  // absence comes from those and not from a missing message.
  const ExtensionStatus failed = ExtensionStatus::failed(4);
  struct Case {
    const char* name;
    bool signedIn;
    Page page;
    NEVPNStatus status;
    ExtensionStatus state;
    std::optional<QColor> colour;  // none: no line
  };
  // In this table a line appears for a signed-in account on home or settings with a disconnected
  // or invalid status and a state that has a message; failures and an invalid location are red,
  // the rest muted.
  const Case cases[] = {
      {"failed on home", true, Page::home, NEVPNStatus::disconnected, failed, Style::systemRed()},
      {"invalid location on settings", true, Page::settings, NEVPNStatus::invalid,
       ExtensionStatus::invalidLocation(), Style::systemRed()},
      {"awaiting approval", true, Page::home, NEVPNStatus::disconnected,
       ExtensionStatus::awaitingApproval(), Style::muted()},
      {"activating", true, Page::home, NEVPNStatus::invalid, ExtensionStatus::activating(),
       Style::muted()},
      {"deactivating", true, Page::settings, NEVPNStatus::disconnected,
       ExtensionStatus::deactivating(), Style::muted()},
      {"reboot required", true, Page::home, NEVPNStatus::disconnected,
       ExtensionStatus::rebootRequired(), Style::muted()},
      {"idle has no message", true, Page::home, NEVPNStatus::disconnected, ExtensionStatus::idle(),
       std::nullopt},
      {"ready has no message", true, Page::home, NEVPNStatus::disconnected,
       ExtensionStatus::ready(), std::nullopt},
      {"connected", true, Page::home, NEVPNStatus::connected, failed, std::nullopt},
      {"connecting", true, Page::home, NEVPNStatus::connecting, failed, std::nullopt},
      {"disconnecting", true, Page::home, NEVPNStatus::disconnecting, failed, std::nullopt},
      {"reasserting", true, Page::home, NEVPNStatus::reasserting, failed, std::nullopt},
      {"help page", true, Page::help, NEVPNStatus::disconnected, failed, std::nullopt},
      {"regions page", true, Page::regions, NEVPNStatus::disconnected, failed, std::nullopt},
      {"recovery page", true, Page::recovery, NEVPNStatus::disconnected, failed, std::nullopt},
      {"no account", false, Page::home, NEVPNStatus::disconnected, failed, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = root_view::extensionStatusLine(c.signedIn, c.page, c.status, c.state);
    // Presence first, so colour and text are checked only where a line is expected.
    ASSERT_EQ(line.has_value(), c.colour.has_value());
    if (!line) continue;
    EXPECT_EQ(line->colour, *c.colour);
    // The line's text is the state's own message.
    EXPECT_EQ(line->text, QString::fromStdString(*c.state.message()));
  }
}

// Signed out, every page but recovery shows the welcome area; the regions page keeps the home
// area, and the home header shows on home and regions only when signed in.
TEST(RootViewRules, MainAreaByPageAndSignIn) {
  using root_view::MainArea;
  struct Case {
    bool signedIn;
    Page page;
    MainArea area;
  };
  const Case cases[] = {
      {true, Page::home, MainArea::home},         {true, Page::regions, MainArea::home},
      {true, Page::help, MainArea::help},         {true, Page::settings, MainArea::settings},
      {true, Page::recovery, MainArea::recovery}, {false, Page::recovery, MainArea::recovery},
      {false, Page::home, MainArea::welcome},     {false, Page::regions, MainArea::welcome},
      {false, Page::help, MainArea::welcome},     {false, Page::settings, MainArea::welcome},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(root_view::mainArea(c.signedIn, c.page), c.area)
        << MacAppModel::rawValue(c.page) << " signed in " << c.signedIn;
    EXPECT_EQ(root_view::homeHeaderShown(c.signedIn, c.page),
              c.signedIn && (c.page == Page::home || c.page == Page::regions));
  }
}

}  // namespace
}  // namespace harbrix
