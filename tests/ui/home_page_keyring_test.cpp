// The home page on a real model: the server button's padding at both sides
// of the 550 height, the server it shows and opens, the connect control's
// enabling rule, the status sentence and rates in each state of the tunnel,
// and the version line.

#include <QLabel>
#include <QTest>

#include "account_page_fixture.h"
#include "platform/bundle/bundle.h"
#include "ui/connection_control.h"
#include "ui/country_flag.h"
#include "ui/fitting_label.h"
#include "ui/home_page.h"
#include "ui/plain_button.h"
#include "ui/root_view_state.h"
#include "ui/speed_row.h"
#include "ui/symbol_label.h"

namespace harbrix {
namespace {

using platform::NEVPNStatus;
using testing::AccountPageHost;
using testing::begin;
using testing::finish;
using testing::waitUntil;
using Page = MacAppModel::Page;
using Script = PortalTestService::Script;

// The fixture adds nothing of its own; the tests rely on the service, tunnel, rates and sign-in
// helpers that AccountPageFixture provides.
class HomePageTest : public testing::AccountPageFixture {};

// versionLine takes the short version and the build number separately, and each one falls back on
// its own when it is missing or not a string. For example, a number 2.3 under the short-version
// key gives "0.1.0 (41)", and a document that is not an object gives "0.1.0 (5)".
TEST(HomePageVersion, ReadsBothKeysAndFallsBackForEach) {
  struct Case {
    const char* info;
    const char* line;
  };
  const Case cases[] = {
      {R"({})", "0.1.0 (5)"},
      {R"({"CFBundleShortVersionString": "2.3", "CFBundleVersion": "41"})", "2.3 (41)"},
      {R"({"CFBundleShortVersionString": 2.3, "CFBundleVersion": "41"})", "0.1.0 (41)"},
      {R"({"CFBundleShortVersionString": "1.0.0", "CFBundleVersion": 7})", "1.0.0 (5)"},
      {R"({"CFBundleVersion": "12"})", "0.1.0 (12)"},
      {R"([])", "0.1.0 (5)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HomePage::versionLine(nlohmann::json::parse(c.info)), c.line) << c.info;
  }
}

TEST_F(HomePageTest, ServerButtonSitsAtItsPaddingAtEveryHeight) {
  MacAppModel& m = signedIn(testing::sixCities(), 1);
  RootViewState state;
  struct Case {
    int height;
    int top;
  };
  // The 549 and 550 cases sit on either side of the step. Below 550 the padding stays at 28, and
  // from 550 it jumps to 88 and keeps rising with the height.
  const Case cases[] = {{500, 28}, {549, 28}, {550, 88}, {640, 102}, {700, 112}};
  for (const Case& c : cases) {
    EXPECT_EQ(HomePage::topPadding(c.height), c.top) << c.height;
    // Each height gets a new host and page, so the layout at one height cannot carry over into the
    // next.
    AccountPageHost host(QSize(390, c.height));
    auto* page = host.filling(new HomePage(m, state));
    host.showLaidOut();
    EXPECT_EQ(page->size(), host.size());
    EXPECT_EQ(page->serverButton()->y(), c.top) << c.height;
    // Everything stays inside the page, 24 above its bottom edge.
    EXPECT_LE(page->account()->geometry().bottom() + 1, c.height - 24) << c.height;
    EXPECT_GE(page->connectionControl()->y(), page->serverButton()->geometry().bottom() + 24)
        << c.height;
    testing::screenshot(host, QStringLiteral("home-height-%1").arg(c.height));
  }
}

TEST_F(HomePageTest, ServerButtonShowsTheChosenServerAndOpensTheList) {
  // No server chosen among none listed.
  MacAppModel& m = signedIn(nlohmann::json::array());
  RootViewState state;
  AccountPageHost host;
  auto* page = host.filling(new HomePage(m, state));
  host.showLaidOut();
  EXPECT_EQ(page->country()->text(), "Select region");
  EXPECT_FALSE(page->flag()->showsImage());
  EXPECT_EQ(page->flag()->text(), QString::fromUtf8("\xF0\x9F\x8C\x90"));
  EXPECT_EQ(page->serverButton()->accessibleName(), "Choose your server");

  // The list arrives with the next refresh; the first server is chosen.
  service.setServers(testing::sixCities());
  // Clearing the log means paths() lists only the requests that the click below causes.
  service.clearRequests();
  QTest::mouseClick(page->serverButton(), Qt::LeftButton);
  EXPECT_EQ(m.page(), Page::regions) << "opened at once, before the refresh";
  ASSERT_TRUE(waitUntil([&] { return !m.busy() && m.regions().size() == 6; }));
  // The click sends exactly two requests in this order: the server list first, then the unread
  // count.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/servers", "/support/unread-count"}));
  EXPECT_EQ(page->country()->text(), "Germany");
  EXPECT_EQ(page->flag()->text(), QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"));
  EXPECT_EQ(page->account()->text(), QString::fromStdString(m.accountLabel()));
  EXPECT_TRUE(page->account()->text().startsWith("HRX-"));
  // The test runs outside a bundle: both keys fall back.
  EXPECT_EQ(page->version()->text(), "0.1.0 (5)");
  // Built from the real bundle, the page must show that bundle's info line and not the fallback.
  // This shows the constructor reads the bundle it is given.
  const platform::Bundle build(HARBRIX_BUILD_BUNDLE);
  HomePage bundled(m, state, build);
  EXPECT_EQ(bundled.version()->text(), HomePage::versionLine(build.infoDictionary()));
  EXPECT_NE(bundled.version()->text(), "0.1.0 (5)");
}

TEST_F(HomePageTest, LongCountryNamesShrinkBeforeTheyAreCut) {
  // Places of no resolvable country show their location in the button.
  MacAppModel& m = signedIn(
      nlohmann::json::array({testing::server(7, "a", "Llanfairpwll Harbour Town"),
                             testing::server(8, "b", "Llanfairpwllgwyngyll Harbour Station")}),
      7);
  RootViewState state;
  AccountPageHost host;
  auto* page = host.filling(new HomePage(m, state));
  host.showLaidOut();
  // The button must stay within the 390-wide host less 48, even with a long name.
  EXPECT_LE(page->serverButton()->width(), 390 - 48);
  // Shrunk, and whole.
  EXPECT_EQ(page->country()->text(), "Llanfairpwll Harbour Town");
  int size = page->country()->fittedFont().pixelSize();
  EXPECT_LT(size, 26);
  // The label shrinks from 26 px but not below 70% of it, which is qCeil(18.2) = 19 px. At that
  // size the shorter name fits whole.
  EXPECT_GE(size, qCeil(26 * 0.7));
  EXPECT_EQ(page->country()->shownText(), page->country()->text());
  testing::screenshot(host, QStringLiteral("home-long-country"));

  // At the smallest size and still too long: cut.
  ASSERT_TRUE(testing::run(m.chooseRegion(8)));
  host.showLaidOut();
  EXPECT_EQ(page->country()->text(), "Llanfairpwllgwyngyll Harbour Station");
  // The longer name is at the 19 px floor and still does not fit, so only now is it cut with a
  // trailing ellipsis (U+2026).
  EXPECT_EQ(page->country()->fittedFont().pixelSize(), qCeil(26 * 0.7));
  EXPECT_TRUE(page->country()->shownText().endsWith(QChar(0x2026)));
  EXPECT_LE(page->serverButton()->width(), 390 - 48);
  const QImage shot = testing::screenshot(host, QStringLiteral("home-country-cut"));
  // The new server's flag (a globe: no country) is in the picture, beside the name.
  EXPECT_TRUE(page->flag()->isVisible());
  EXPECT_LE(page->flag()->geometry().right(), page->country()->geometry().left());
  // More than 100 painted pixels inside the flag's rectangle show that the globe was actually
  // drawn, not just laid out.
  EXPECT_GT(testing::paintedPixels(shot, testing::rectIn(*page->flag(), host)), 100);
}

TEST_F(HomePageTest, ConnectControlIsHeldOnlyByForegroundWork) {
  // The launch resume is foreground work: held at the tunnel's refresh.
  storeAccount();
  service.setServers(testing::sixCities());
  MacAppModel& m = pageModel();
  RootViewState state;
  AccountPageHost host;
  auto* page = host.filling(new HomePage(m, state));
  host.showLaidOut();
  QAbstractButton* control = page->connectionControl()->switchButton();
  EXPECT_TRUE(page->connectionControl()->isEnabled()) << "nothing runs";

  // Closing the gate holds the tunnel's refresh, so m.start() stays busy long enough to see the
  // control disabled.
  tunnel->refreshGate.close();
  const TaskHandle start = begin(m.start());
  ASSERT_TRUE(waitUntil([&] { return m.busy(); }));
  EXPECT_FALSE(m.refreshingInBackground());
  EXPECT_FALSE(page->connectionControl()->isEnabled()) << "foreground work";
  tunnel->refreshGate.open();
  ASSERT_TRUE(finish(start));
  EXPECT_TRUE(page->connectionControl()->isEnabled());

  // A background refresh that the service does not answer yet.
  service.script(Script{.silence = true});
  const TaskHandle background = begin(m.refreshInBackground());
  ASSERT_TRUE(waitUntil([&] { return m.busy() && m.refreshingInBackground(); }));
  EXPECT_TRUE(page->connectionControl()->isEnabled()) << "background refresh";
  // A click cancels it and starts the attempt, which the tunnel's refresh holds.
  tunnel->refreshGate.close();
  QTest::mouseClick(control, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return m.connecting(); }));
  // The background task can finish only because the click cancelled it. If the click did not
  // cancel it, this would wait on the silent service.
  ASSERT_TRUE(finish(background));
  EXPECT_TRUE(m.busy());
  EXPECT_TRUE(page->connectionControl()->isEnabled()) << "a connection attempt";
  EXPECT_EQ(page->status()->text(), "Securing your connection…");
  EXPECT_EQ(control->accessibleName(), "Disconnect VPN");
  testing::screenshot(host, QStringLiteral("home-connecting"));
  // A second click takes the attempt down.
  QTest::mouseClick(control, Qt::LeftButton);
  tunnel->refreshGate.open();
  ASSERT_TRUE(waitUntil([&] { return !m.connecting() && !m.busy(); }));
  EXPECT_FALSE(m.wantsConnection());
  EXPECT_TRUE(tunnel->connects.empty());
}

// Each case sets the rates, then the tunnel status, then checks the sentence, the status word and
// both rates.
TEST_F(HomePageTest, StatusSentenceAndRatesFollowTheTunnel) {
  MacAppModel& m = signedIn(testing::sixCities(), 2);
  RootViewState state;
  AccountPageHost host;
  auto* page = host.filling(new HomePage(m, state));
  host.showLaidOut();
  struct Case {
    const char* shot;
    NEVPNStatus status;
    double up, down;
    const char* sentence;
    const char* word;
    const char* upText;
    const char* downText;
  };
  // Rates show two decimals, so 12.345 becomes "12.35 mbps" and 48.2 becomes "48.20 mbps".
  // Connecting and reasserting share one sentence, and disconnecting has its own word. Invalid
  // reads the same as disconnected.
  const Case cases[] = {
      {"home-disconnected", NEVPNStatus::disconnected, 0, 0, "Your Internet is not private.",
       "Offline", "0.00 mbps", "0.00 mbps"},
      {"home-tunnel-connecting", NEVPNStatus::connecting, 0, 0, "Securing your connection…",
       "Connecting…", "0.00 mbps", "0.00 mbps"},
      {"home-connected", NEVPNStatus::connected, 12.345, 48.2, "Your Internet is private.",
       "Online", "12.35 mbps", "48.20 mbps"},
      {"home-reasserting", NEVPNStatus::reasserting, 1.5, 0.25, "Securing your connection…",
       "Connecting…", "1.50 mbps", "0.25 mbps"},
      {"home-disconnecting", NEVPNStatus::disconnecting, 0, 0, "Your Internet is not private.",
       "Disconnecting…", "0.00 mbps", "0.00 mbps"},
      {"home-invalid", NEVPNStatus::invalid, 0, 0, "Your Internet is not private.", "Offline",
       "0.00 mbps", "0.00 mbps"},
  };
  for (const Case& c : cases) {
    rated->setRates(c.up, c.down);
    tunnel->setStatus(c.status);
    EXPECT_EQ(page->status()->text(), c.sentence) << c.shot;
    EXPECT_EQ(page->connectionControl()->statusWord(), c.word) << c.shot;
    EXPECT_EQ(page->rates()->upload()->text(), c.upText) << c.shot;
    EXPECT_EQ(page->rates()->download()->text(), c.downText) << c.shot;
    // The server chosen at sign-in stays in the button whatever state the tunnel is in.
    EXPECT_EQ(page->country()->text(), "Netherlands") << c.shot;
    testing::screenshot(host, QString::fromLatin1(c.shot));
  }
}

}  // namespace
}  // namespace harbrix
