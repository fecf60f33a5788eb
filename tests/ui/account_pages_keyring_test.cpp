// The welcome and recovery pages on a real model: their enabling rules, the
// two branches of the welcome page, the restore action with and without an
// account, and where their links lead.

#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "account_page_fixture.h"
#include "platform/bundle/bundle.h"
#include "portal/portal_request.h"
#include "ui/disclosure_section.h"
#include "ui/link_button.h"
#include "ui/outline_button.h"
#include "ui/plain_button.h"
#include "ui/privacy_notice.h"
#include "ui/purple_button.h"
#include "ui/recovery_page.h"
#include "ui/root_view_state.h"
#include "ui/web_addresses.h"
#include "ui/welcome_page.h"

namespace harbrix {

// Takes the addresses the desktop would open.
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  // Registers this object for the https and mailto schemes, so QDesktopServices::openUrl calls its
  // open slot instead of starting a browser or mail client. The slot is named by string, which is
  // why the class needs Q_OBJECT and the moc include at the end of the file.
  UrlCatcher() {
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), this, "open");
  }
  // Removes both handlers, so links opened after this catcher is gone are no longer routed to it.
  ~UrlCatcher() override {
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
  }
  // Addresses in the order they were handled; the links test reads them by index, in click order.
  QList<QUrl> opened;

 public slots:
  void open(const QUrl& url) { opened.push_back(url); }
};

namespace {

using testing::AccountPageHost;
using testing::begin;
using testing::finish;
using testing::waitUntil;
using Page = MacAppModel::Page;

// An empty subclass gives TEST_F its own suite name over the shared fixture.
class AccountPagesTest : public testing::AccountPageFixture {};

// The bundle the build lays out, with the app's real artwork.
const platform::Bundle& buildBundle() {
  // A function-local static, built once on first call from the path the build defines, then shared
  // by every test in the process.
  static const platform::Bundle bundle{std::filesystem::path(HARBRIX_BUILD_BUNDLE)};
  return bundle;
}

// A recovery code of `n` characters.
QString code(int n) {
  // Only the length matters to the enabling rule: code(24) is exactly the threshold, and code(23)
  // is one short of it.
  return QString(n, QLatin1Char('k'));
}

TEST_F(AccountPagesTest, WelcomePageFollowsTheResumeAndTheConsent) {
  RootViewState state;
  // Not started: the launch resume has not ended, so nothing is loaded yet.
  MacAppModel& m = pageModel();
  AccountPageHost host;
  // scrolling() reparents the page into the host's scroll area, so the host owns it and deletes it
  // at the end of the test.
  auto* page = host.scrolling(new WelcomePage(m, state, buildBundle()));
  host.showLaidOut();
  EXPECT_EQ(page->title()->text(), "Welcome to Harbrix");
  EXPECT_FALSE(m.loaded());
  EXPECT_FALSE(page->privacy()->isHidden());
  EXPECT_FALSE(page->privacy()->expanded());
  EXPECT_TRUE(page->notice()->isHidden());
  EXPECT_TRUE(page->tryAgain()->isHidden());
  EXPECT_FALSE(page->createAccount()->isEnabled());
  page->consent()->click();
  EXPECT_TRUE(state.privacyAccepted());
  // Consent alone is not enough: the model has not started, so loaded() is false and the button
  // stays off.
  EXPECT_FALSE(page->createAccount()->isEnabled()) << "not loaded";

  // The resume runs: the notice and "Try again" instead of the consent.
  tunnel->refreshGate.close();
  // The account is stored after the model is built but before start(), so start() finds it and
  // resumes. The closed refresh gate keeps that start in flight, so its busy, pending state can be
  // observed.
  storeAccount();
  // begin() only launches the task; finish() below waits for it to end after the gate opens.
  const TaskHandle start = begin(m.start());
  ASSERT_TRUE(waitUntil([&] { return m.resumePending() && m.busy(); }));
  EXPECT_FALSE(page->notice()->isHidden());
  EXPECT_EQ(page->notice()->text(),
            "Your account could not be loaded yet. Your saved details have not been deleted. "
            "Check your connection and try again.");
  EXPECT_FALSE(page->tryAgain()->isHidden());
  EXPECT_FALSE(page->tryAgain()->isEnabled()) << "busy";
  EXPECT_TRUE(page->privacy()->isHidden());
  EXPECT_TRUE(page->consent()->isHidden());
  EXPECT_TRUE(page->createAccount()->isHidden());
  EXPECT_FALSE(page->recoveryCode()->isHidden());
  EXPECT_TRUE(page->recoveryCode()->isEnabled());
  testing::screenshot(host, QStringLiteral("welcome-resuming"));
  tunnel->refreshGate.open();
  ASSERT_TRUE(finish(start));
  // The resume ended with the account in place.
  EXPECT_TRUE(m.session().has_value());
  EXPECT_FALSE(m.resumePending());
}

TEST_F(AccountPagesTest, WelcomePageAfterAFailedResumeRetriesIt) {
  // A stored session the service refuses leaves the resume pending.
  MacSession unknown = storeAccount();
  // Overwrites the device key and saves the session again under the same item, so the service
  // refuses it. signedOut() then ends with the resume still pending and an error set.
  unknown.deviceKey = Secret(std::string(48, 'f'));
  CredentialStore::save(unknown.encodeText(), MacAppModel::kSessionItem);
  MacAppModel& m = signedOut();
  ASSERT_TRUE(m.resumePending());
  ASSERT_TRUE(m.error().has_value());
  RootViewState state;
  AccountPageHost host;
  auto* page = host.scrolling(new WelcomePage(m, state, buildBundle()));
  host.showLaidOut();
  EXPECT_FALSE(page->tryAgain()->isHidden());
  EXPECT_TRUE(page->tryAgain()->isEnabled());
  EXPECT_TRUE(page->createAccount()->isHidden());
  testing::screenshot(host, QStringLiteral("welcome-resume-failed"));

  // Clearing the log first makes paths().front() the retry's first request rather than the failed
  // start's.
  service.clearRequests();
  page->tryAgain()->click();
  ASSERT_TRUE(waitUntil([&] { return !paths().empty() && !m.busy(); }));
  EXPECT_EQ(paths().front(), "/auth/auto/resume");
}

TEST_F(AccountPagesTest, CreateAccountNeedsConsentAndALoadedModel) {
  // SetUp removed both stored items, so this start has nothing to resume: the model is loaded and
  // signed out.
  MacAppModel& m = signedOut();
  ASSERT_TRUE(m.loaded());
  ASSERT_FALSE(m.resumePending());
  RootViewState state;
  AccountPageHost host;
  auto* page = host.scrolling(new WelcomePage(m, state, buildBundle()));
  host.showLaidOut();
  testing::screenshot(host, QStringLiteral("welcome-signed-out"));
  EXPECT_FALSE(page->createAccount()->isEnabled()) << "no consent";
  EXPECT_EQ(page->consent()->text(), "I agree to this processing for the VPN service");

  // Expanding the privacy section shows its summary label, which must carry the shared summary
  // text.
  page->privacy()->toggle()->click();
  EXPECT_TRUE(page->privacy()->expanded());
  EXPECT_FALSE(page->privacy()->content()->isHidden());
  EXPECT_EQ(qobject_cast<QLabel*>(page->privacy()->content())->text(), privacySummaryText());
  page->consent()->click();
  EXPECT_TRUE(page->createAccount()->isEnabled());
  testing::screenshot(host, QStringLiteral("welcome-consent-given"));

  // "I have a recovery code" keeps the consent.
  page->recoveryCode()->click();
  EXPECT_EQ(m.page(), Page::recovery);
  EXPECT_TRUE(state.privacyAccepted());
  // Going back to home keeps the same page and state for the create step that follows.
  m.setPage(Page::home);

  page->createAccount()->click();
  EXPECT_TRUE(waitUntil([&] { return m.session().has_value() && !m.busy(); }));
  // Exactly one bootstrap request, so one click created one account.
  EXPECT_EQ(count("/auth/auto/bootstrap"), 1);
  // Withdrawn consent disables it again.
  EXPECT_TRUE(page->createAccount()->isEnabled());
  page->consent()->click();
  EXPECT_FALSE(state.privacyAccepted());
  EXPECT_FALSE(page->createAccount()->isEnabled());
}

TEST_F(AccountPagesTest, WelcomePageShowsTheAppIconOnlyWhenTheBundleHasOne) {
  MacAppModel& m = pageModel();
  RootViewState state;
  // The build's bundle carries the app's icon, rendered from its artwork.
  AccountPageHost host;
  auto* page = host.scrolling(new WelcomePage(m, state, buildBundle()));
  host.showLaidOut();
  // The icon must be the first widget in the page's layout, above the title.
  ASSERT_NE(page->icon(), nullptr);
  EXPECT_EQ(page->layout()->itemAt(0)->widget(), page->icon());
  EXPECT_EQ(page->icon()->pixmap().size(), QSize(86, 86));
  const QImage shot = testing::screenshot(host, QStringLiteral("welcome-app-icon"));
  // Painted as drawn: a purple tile holding a white shield, and the page
  // itself beyond the tile's rounded corner.
  const QPoint icon = page->icon()->mapTo(&host, QPoint(0, page->icon()->height() - 86));
  // The icon's pixmap is 86 square and sits at the bottom of its label. Its midline is 43 down,
  // and a point 6 in from the left lies on the purple tile, not on the shield.
  const QColor tile = shot.pixelColor(icon + QPoint(6, 43));
  EXPECT_GT(tile.blue(), 200) << tile.name().toStdString();
  EXPECT_LT(tile.red(), 130) << tile.name().toStdString();
  EXPECT_LT(tile.green(), 130) << tile.name().toStdString();
  EXPECT_EQ(shot.pixelColor(icon + QPoint(30, 34)), QColor(Qt::white)) << "the shield";
  // The icon's top-left corner lies outside the tile's rounded corner, so it must match a pixel 4
  // to its left, off the icon, which is plain page background.
  EXPECT_EQ(shot.pixel(icon), shot.pixel(icon - QPoint(4, 0))) << "the page, not the tile";

  // A bundle without the image: no icon, and no gap for one.
  QTemporaryDir folder;
  // A bundle with only Contents/Resources has no artwork, so the page gets no icon and its title
  // becomes the first layout item.
  const std::filesystem::path bundle = folder.filePath("Plain.app").toStdString();
  std::filesystem::create_directories(bundle / "Contents" / "Resources");
  WelcomePage plain(m, state, platform::Bundle(bundle));
  EXPECT_EQ(plain.icon(), nullptr);
  EXPECT_EQ(plain.layout()->itemAt(0)->widget(), plain.title());
}

TEST_F(AccountPagesTest, RestoreNeedsConsentAndTwentyFourCharacters) {
  MacAppModel& m = signedOut();
  RootViewState state;
  AccountPageHost host;
  auto* page = host.scrolling(new RecoveryPage(m, state));
  host.showLaidOut();
  EXPECT_EQ(page->title()->text(), "Restore your Harbrix account");
  EXPECT_EQ(page->codeField()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(page->codeField()->placeholderText(), "Recovery code");
  testing::screenshot(host, QStringLiteral("recovery-signed-out"));

  struct Case {
    const char* name;
    QString code;
    bool consent;
    bool enabled;
  };
  // State holds the field's text as typed, spaces included, but the rule counts the trimmed code.
  // For example, two spaces, 23 characters and two spaces make 27 in all but 23 after trimming, so
  // the button stays off. Three spaces, 24 characters and one space make 24 after trimming, so it
  // turns on.
  const Case cases[] = {
      {"empty", QString(), true, false},
      {"23 characters", code(23), true, false},
      {"23 characters among spaces", QStringLiteral("  ") + code(23) + QStringLiteral("  "), true,
       false},
      {"24 characters", code(24), true, true},
      {"24 characters among spaces", QStringLiteral("   ") + code(24) + QStringLiteral(" "), true,
       true},
      {"24 characters without consent", code(24), false, false},
  };
  // Consent is set before typing, and the field is cleared before each case so that cases do not
  // add up.
  for (const Case& c : cases) {
    state.setPrivacyAccepted(c.consent);
    page->codeField()->clear();
    // Typing goes through the field, and the comparison below checks that every keystroke reaches
    // the state.
    QTest::keyClicks(page->codeField(), c.code);
    EXPECT_EQ(state.recovery(), c.code) << c.name;
    EXPECT_EQ(page->restoreButton()->isEnabled(), c.enabled) << c.name;
  }
  state.setPrivacyAccepted(true);
  // Pasted line breaks count as white space too; the field shows the state.
  state.setRecovery(QStringLiteral("\t\n") + code(24) + QStringLiteral("\n"));
  EXPECT_TRUE(page->restoreButton()->isEnabled());
  state.setRecovery(QStringLiteral("\n") + code(23) + QStringLiteral("\t\n"));
  EXPECT_FALSE(page->restoreButton()->isEnabled());
  EXPECT_EQ(page->codeField()->text(), state.recovery());
  // While an operation runs it stays disabled.
  state.setRecovery(code(30));
  EXPECT_TRUE(page->restoreButton()->isEnabled());
  tunnel->refreshGate.close();
  // Toggling the VPN with the gate closed keeps the model busy, with no restore involved, so this
  // checks busy() alone.
  const TaskHandle attempt = begin(m.toggleVPN());
  ASSERT_TRUE(waitUntil([&] { return m.busy(); }));
  EXPECT_FALSE(page->restoreButton()->isEnabled());
  tunnel->refreshGate.open();
  ASSERT_TRUE(finish(attempt));
  EXPECT_TRUE(page->restoreButton()->isEnabled());
  testing::screenshot(host, QStringLiteral("recovery-code-entered"));
}

TEST_F(AccountPagesTest, ReturnInTheCodeFieldRestoresOnlyWithConsent) {
  // A second account whose recovery code the test types; this machine stays signed out.
  const PortalTestService::Account other = service.createAccount(
      QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString());
  MacAppModel& m = signedOut();
  RootViewState state;
  AccountPageHost host;
  auto* page = host.scrolling(new RecoveryPage(m, state));
  host.showLaidOut();
  service.clearRequests();

  QTest::keyClicks(page->codeField(),
                   QString::fromUtf8(other.recoveryCode.data(), other.recoveryCode.size()));
  // No consent has been given in this state yet, so Return must neither clear the field nor send
  // anything.
  QTest::keyClick(page->codeField(), Qt::Key_Return);
  // Without consent nothing is taken: the field keeps the code, no request.
  EXPECT_EQ(state.recovery(),
            QString::fromUtf8(other.recoveryCode.data(), other.recoveryCode.size()));
  EXPECT_EQ(page->codeField()->text(), state.recovery());
  EXPECT_FALSE(m.busy());
  EXPECT_TRUE(service.requests().empty());

  // The recovery page's own consent box sets the same shared state that the welcome page uses.
  page->consent()->click();
  QTest::keyClick(page->codeField(), Qt::Key_Return);
  // The field empties at once, whatever the outcome.
  EXPECT_TRUE(state.recovery().isEmpty());
  EXPECT_TRUE(page->codeField()->text().isEmpty());
  ASSERT_TRUE(waitUntil([&] { return m.session().has_value() && !m.busy(); }));
  // The session now belongs to the account whose code was typed.
  EXPECT_EQ(m.session()->user.id, other.id);
  EXPECT_EQ(count("/auth/auto/recover"), 1);
  // Signed out, the restore goes straight through without asking, so no confirmation is raised.
  EXPECT_FALSE(state.restoreConfirm());
}

TEST_F(AccountPagesTest, WithAnAccountRestoreAsksFirst) {
  const PortalTestService::Account other = service.createAccount(
      QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString());
  MacAppModel& m = signedIn(testing::sixCities());
  // Kept so the test can check that asking first leaves the current account in place.
  const std::int64_t current = m.session()->user.id;
  RootViewState state;
  state.setPrivacyAccepted(true);
  AccountPageHost host;
  auto* page = host.scrolling(new RecoveryPage(m, state));
  host.showLaidOut();
  service.clearRequests();

  QTest::keyClicks(page->codeField(),
                   QString::fromUtf8(other.recoveryCode.data(), other.recoveryCode.size()));
  // Expanded only so the screenshot shows the privacy text.
  page->privacy()->setExpanded(true);
  testing::screenshot(host, QStringLiteral("recovery-signed-in"));
  // With a session present, the click only raises the confirmation, so no request is sent and the
  // code stays in the state.
  page->restoreButton()->click();
  EXPECT_TRUE(state.restoreConfirm());
  // Nothing is sent and the code stays for the confirmation to take.
  EXPECT_EQ(state.recovery(),
            QString::fromUtf8(other.recoveryCode.data(), other.recoveryCode.size()));
  EXPECT_FALSE(m.busy());
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(m.session()->user.id, current);

  // What the alert's confirmation does.
  submitRecovery(m, state);
  // The swap is complete once the session's user is the typed account and the model is idle.
  ASSERT_TRUE(waitUntil([&] { return m.session()->user.id == other.id && !m.busy(); }));
  EXPECT_EQ(count("/auth/auto/recover"), 1);
}

TEST_F(AccountPagesTest, LinksOpenTheConfiguredAddresses) {
  MacAppModel& m = pageModel();
  RootViewState state;
  // Built without a host or a bundle; only their link buttons are used here.
  WelcomePage welcome(m, state);
  RecoveryPage recovery(m, state);
  // Created after the pages but before any click, so every opened address reaches it.
  UrlCatcher catcher;
  auto* terms = testing::findByAccessibleName<LinkButton>(welcome.links(), "Terms of use");
  auto* privacy = testing::findByAccessibleName<LinkButton>(welcome.links(), "Privacy policy");
  ASSERT_NE(terms, nullptr);
  ASSERT_NE(privacy, nullptr);
  terms->click();
  privacy->click();
  recovery.support()->click();
  EXPECT_EQ(recovery.support()->text(), "Email support");
  // Three clicks give three addresses, in click order: terms, privacy, support.
  ASSERT_EQ(catcher.opened.size(), 3);
  // The terms address is built on the portal's origin, and it must also match
  // web_addresses::termsOfUse(), so the link and the configured address agree.
  QUrl termsUrl = PortalRequest::origin();
  termsUrl.setPath(QStringLiteral("/legal/terms"));
  EXPECT_EQ(catcher.opened[0], termsUrl);
  EXPECT_EQ(catcher.opened[1], QUrl(QStringLiteral("https://harbrix.app/privacy/")));
  EXPECT_EQ(catcher.opened[2], QUrl(QStringLiteral("mailto:support@harbrix.app")));
  EXPECT_EQ(catcher.opened[0], web_addresses::termsOfUse());
  // The look: the legal row small and purple, the support link purple.
  EXPECT_EQ(terms->font().pixelSize(), 11);
  EXPECT_EQ(terms->colour(), Style::purple());
  EXPECT_EQ(recovery.support()->colour(), Style::purple());
}

}  // namespace
}  // namespace harbrix

#include "account_pages_keyring_test.moc"
