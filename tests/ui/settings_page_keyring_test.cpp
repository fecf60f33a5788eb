// The settings page on a real model: rows that follow the settings, the
// account and the tunnel, switches that save, and actions that only raise the
// root view's state.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QLabel>

#include "page_fixture.h"
#include "ui/app_version.h"
#include "ui/disclosure_section.h"
#include "ui/link_button.h"
#include "ui/settings_page.h"
#include "ui/settings_rows.h"

namespace harbrix {
namespace {

using platform::NEVPNStatus;
using testing::findByAccessibleName;
using testing::run;
using DNS = ConnectionSettings::DNS;
using Transport = ConnectionSettings::Transport;

// Returns the accessibility Value text, or an empty string when the widget has no accessible
// interface, so a missing interface fails the "On"/"Off" checks instead of crashing.
QString accessibleValue(QWidget* widget) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
  return face != nullptr ? face->text(QAccessible::Value) : QString();
}

// Each test must create a model through the fixture's helpers before makePage, because the page is
// built from *model and the shared state.
class SettingsPageTest : public testing::PageFixture {
 protected:
  SettingsPage* makePage() {
    auto* page = new SettingsPage(*model, state);
    show(page, 0);
    return page;
  }
  // A miss records a non-fatal failure that names the widget and returns nullptr, so a caller that
  // dereferences the result should ASSERT on it first.
  template <typename T = QWidget>
  T* find(const QString& name) {
    T* found = findByAccessibleName<T>(host.get(), name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
  }
  SettingsRow* row(const QString& title) { return find<SettingsRow>(title); }
  // A null widget counts as hidden. Visibility is judged relative to host, so a widget under a
  // hidden ancestor also counts as hidden.
  bool shown(QWidget* widget) { return widget != nullptr && widget->isVisibleTo(host.get()); }
};

TEST_F(SettingsPageTest, ChoiceRowsShowTheSettingsAndSwitchesSaveThem) {
  storedAccount();
  started();
  makePage();

  // Each tuple holds a transport, a DNS choice, the Protocol row text and the DNS row text. WG and
  // AWG each appear with several DNS choices, so both rows are checked as the other field changes.
  const std::vector<std::tuple<Transport, DNS, QString, QString>> choices = {
      {Transport::auto_, DNS::cloudflare, "AUTO", "Cloudflare"},
      {Transport::wg, DNS::google, "WG", "Google"},
      {Transport::awg, DNS::quad9, "AWG", "Quad9"},
      {Transport::awg, DNS::adguard, "AWG", "AdGuard DNS"},
      {Transport::wg, DNS::server, "WG", "Server DNS"},
      {Transport::awg, DNS::system, "AWG", "System default"},
  };
  // Each pass copies the current settings, changes two fields and sets them back on the model. The
  // same rows must then show the new text without rebuilding the page.
  for (const auto& [transport, dns, protocolText, dnsText] : choices) {
    ConnectionSettings settings = model->settings();
    settings.transport = transport;
    settings.dns = dns;
    model->setSettings(settings);
    EXPECT_EQ(row("Protocol")->value(), protocolText);
    EXPECT_EQ(row("DNS server")->value(), dnsText);
  }

  struct Switch {
    const char* title;
    // A pointer-to-member lets one loop read the same flag from the live model and from the
    // settings reloaded out of the store.
    bool ConnectionSettings::*field;
  };
  const std::vector<Switch> switches = {
      {"DNS leak protection", &ConnectionSettings::dnsLeakProtection},
      {"Auto-connect on launch", &ConnectionSettings::autoConnect},
      {"Reconnect on network change", &ConnectionSettings::reconnectOnNetworkChange},
  };
  // The tunnel is connected before any toggle, so the checks at the end show that switches neither
  // reconnect nor disconnect a running tunnel.
  tunnel->setStatus(NEVPNStatus::connected);
  for (const Switch& s : switches) {
    SCOPED_TRACE(s.title);
    auto* control = find<SettingsSwitch>(s.title);
    ASSERT_NE(control, nullptr);
    // For example, if autoConnect starts true, after the click the model and the store hold false,
    // the accessible value reads "Off", and the knob centre is in the leading half.
    const bool before = model->settings().*s.field;
    EXPECT_EQ(control->isOn(), before);
    EXPECT_EQ(accessibleValue(control), before ? "On" : "Off");
    control->click();
    EXPECT_EQ(model->settings().*s.field, !before);
    EXPECT_EQ(ConnectionSettings::load(store.get()).*s.field, !before) << "saved at once";
    EXPECT_EQ(control->isOn(), !before);
    EXPECT_EQ(accessibleValue(control), before ? "Off" : "On");
    // The knob sits at the trailing end exactly when on.
    EXPECT_EQ(control->knobRect().center().x() > control->width() / 2.0, !before);
  }
  // The running tunnel is left alone.
  EXPECT_EQ(tunnel->disconnects, 0);
  EXPECT_TRUE(tunnel->connects.empty());
  testing::screenshot(*host, "settings-page-connected");
}

TEST_F(SettingsPageTest, ApplyNoteFollowsTheTunnelStatus) {
  makeModel();
  makePage();
  auto* note = find<QLabel>("Connection settings apply the next time you connect.");
  // The note is shown for connected, connecting and reasserting, and hidden for the other three
  // statuses.
  const std::vector<std::pair<NEVPNStatus, bool>> statuses = {
      {NEVPNStatus::connected, true},      {NEVPNStatus::connecting, true},
      {NEVPNStatus::reasserting, true},    {NEVPNStatus::disconnected, false},
      {NEVPNStatus::disconnecting, false}, {NEVPNStatus::invalid, false},
  };
  for (const auto& [status, expected] : statuses) {
    tunnel->setStatus(status);
    // The status is printed as an int, so a failure names the case.
    EXPECT_EQ(shown(note), expected) << int(status);
  }
}

TEST_F(SettingsPageTest, AccountRowsFollowTheSession) {
  makeModel();
  makePage();
  auto* name = find<ValueRow>("Account name");
  auto* reference = find<ValueRow>("Account reference");
  EXPECT_FALSE(shown(name));
  EXPECT_EQ(reference->value(), "");
  testing::screenshot(*host, "settings-page-signed-out");
  // The signed-out model and page are torn down, so the second page is built against a fresh model
  // that has a stored session.
  destroyModel();
  host.reset();

  const MacSession session = storedAccount();
  MacAppModel& m = started();
  makePage();
  name = find<ValueRow>("Account name");
  reference = find<ValueRow>("Account reference");
  EXPECT_FALSE(shown(name)) << "no public name yet";
  // The reference is "HRX-" followed by the user id; an id of 7 gives "HRX-7".
  EXPECT_EQ(reference->value(), QStringLiteral("HRX-%1").arg(session.user.id));

  // This scripted reply answers the request that updateName sends. run drives that operation to
  // completion, after which the name row must become visible.
  service.script({.body = R"({"name": "Kitchen Mac", "account_reference": "HRX-1"})"});
  ASSERT_TRUE(run(m.updateName("Kitchen Mac")));
  EXPECT_TRUE(shown(name));
  EXPECT_EQ(name->value(), "Kitchen Mac");
  EXPECT_TRUE(shown(find<QLabel>("This account stays signed in on this Mac.")));
  EXPECT_EQ(find<ValueRow>("Version")->value(), appVersion());
}

TEST_F(SettingsPageTest, ActionsRaiseTheRootViewsStateOnly) {
  const MacSession session = storedAccount();
  started();
  makePage();
  // The request count is recorded here, so the end of the test can show that none of the clicks
  // below reached the service.
  const auto requests = service.requests().size();

  EXPECT_EQ(state.picker(), std::nullopt);
  row("Protocol")->click();
  EXPECT_EQ(state.picker(), QStringLiteral("protocol"));
  row("DNS server")->click();
  EXPECT_EQ(state.picker(), QStringLiteral("dns"));

  EXPECT_FALSE(state.deleteConfirm());
  row("Delete account")->click();
  EXPECT_TRUE(state.deleteConfirm());
  EXPECT_FALSE(state.removeConfirm());
  row("Remove Mac VPN setup")->click();
  EXPECT_TRUE(state.removeConfirm());

  EXPECT_EQ(model->recoveryReceipt(), std::nullopt);
  row("Account recovery code")->click();
  EXPECT_TRUE(testing::holds(model->recoveryReceipt(), session.recoveryCode));

  // Consent is set true first so that its reset is observable, and the page is set to settings so
  // that the move to recovery can be seen.
  state.setPrivacyAccepted(true);
  model->setPage(MacAppModel::Page::settings);
  row("Restore an existing account")->click();
  EXPECT_FALSE(state.privacyAccepted()) << "the recovery page asks for consent again";
  EXPECT_EQ(model->page(), MacAppModel::Page::recovery);

  // Nothing of this reached the service or the tunnel.
  EXPECT_EQ(service.requests().size(), requests);
  // The Delete and Remove rows only raise confirmations, so the session must still exist.
  EXPECT_FALSE(model->session() == std::nullopt);
  EXPECT_EQ(tunnel->disconnects, 0);
  EXPECT_EQ(tunnel->removals, 0);
}

TEST_F(SettingsPageTest, PrivacyBlockAndDiagnosticsOpenAndClose) {
  storedAccount();
  started();
  makePage();
  auto* section = find<DisclosureSection>("Your VPN and your data");
  auto* terms = find<LinkButton>("Terms of use");
  auto* diagnostics = find<QLabel>("Diagnostics");
  // Before the row is tapped, the privacy block, its links and the diagnostics are all hidden.
  EXPECT_FALSE(shown(section));
  EXPECT_FALSE(shown(terms));
  EXPECT_FALSE(shown(diagnostics));

  row("VPN and privacy")->click();
  EXPECT_TRUE(state.privacyOpen());
  EXPECT_TRUE(shown(section));
  EXPECT_TRUE(shown(terms));
  EXPECT_TRUE(shown(find<LinkButton>("Privacy policy")));
  EXPECT_FALSE(section->expanded()) << "collapsed when it appears";
  section->toggle()->click();
  EXPECT_TRUE(section->expanded());

  row("Display diagnostics")->click();
  EXPECT_TRUE(state.diagnosticsOpen());
  EXPECT_TRUE(shown(diagnostics));
  const QStringList lines = diagnostics->text().split('\n');
  ASSERT_EQ(lines.size(), 2);
  EXPECT_FALSE(lines[0].isEmpty());
  EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" \u00B7 Harbrix ") + appVersion()))
      << lines[1].toStdString();
  // The second line is the CPU name, then " · Harbrix ", then the version. On an x86_64 build the
  // expected line is "Intel · Harbrix 2.3 (41)"; otherwise the CPU word is taken from the page's
  // own second line.
  EXPECT_EQ(diagnosticsText(QStringLiteral("2.3 (41)")).split('\n')[1],
            (QSysInfo::buildCpuArchitecture() == "x86_64" ? QStringLiteral("Intel")
                                                          : lines[1].section(' ', 0, 0)) +
                QStringLiteral(" \u00B7 Harbrix 2.3 (41)"));
  host->reveal(find("Remove Mac VPN setup"));
  testing::screenshot(*host, "settings-page-privacy-diagnostics-open");

  // A second tap hides the block; shown again, its disclosure is collapsed.
  row("VPN and privacy")->click();
  EXPECT_FALSE(shown(section));
  row("VPN and privacy")->click();
  EXPECT_TRUE(shown(section));
  EXPECT_FALSE(section->expanded());
  row("Display diagnostics")->click();
  EXPECT_FALSE(shown(diagnostics));

  // Leaving the page and coming back keeps the block open but collapsed.
  section->setExpanded(true);
  // Hiding and reshowing the host stands for leaving and returning. The open flag lives in the
  // state and survives, while the section's expansion is reset.
  host->hide();
  host->show();
  EXPECT_TRUE(shown(section));
  EXPECT_FALSE(section->expanded());
}

}  // namespace
}  // namespace harbrix
