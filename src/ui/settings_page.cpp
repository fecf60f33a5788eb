#include "ui/settings_page.h"

#include <QSysInfo>
#include <QVBoxLayout>

#include "app/mac_app_model.h"
#include "platform/netext/ne_vpn_status.h"
#include "ui/app_version.h"
#include "ui/disclosure_section.h"
#include "ui/picker_lists.h"
#include "ui/privacy_notice.h"
#include "ui/root_view_state.h"
#include "ui/settings_rows.h"
#include "ui/style.h"

namespace harbrix {

namespace {

using platform::NEVPNStatus;

constexpr int kBlockPadding = 20;
constexpr QMargins kApplyNotePadding(20, 10, 20, 0);
constexpr QMargins kNotePadding(20, 20, 20, 20);

QWidget* padded(QWidget* content, int padding) {
  auto* holder = new QWidget;
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(padding, padding, padding, padding);
  layout->addWidget(content);
  return holder;
}

// The processor family this build runs on.
QString processorFamily() {
  const QString architecture = QSysInfo::buildCpuArchitecture();
  if (architecture == QLatin1String("x86_64")) return QStringLiteral("Intel");
  if (architecture == QLatin1String("arm64")) return QStringLiteral("ARM");
  return architecture;
}

}  // namespace

QString transportRowValue(ConnectionSettings::Transport transport) {
  return QString::fromUtf8(ConnectionSettings::rawValue(transport)).toUpper();
}

// The resolver row shows the same name as the resolver list.
QString dnsRowValue(ConnectionSettings::DNS dns) {
  return resolverTitle(dns);
}

QString diagnosticsText(const QString& version) {
  return QSysInfo::prettyProductName() + QLatin1Char('\n') + processorFamily() +
         QStringLiteral(" \u00B7 Harbrix ") + version;
}

SettingsPage::SettingsPage(MacAppModel& model, RootViewState& state, QWidget* parent)
    : QWidget(parent), model_(model), state_(state) {
  auto* list = new QVBoxLayout(this);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(0);

  list->addWidget(makeSectionHeader(QStringLiteral("Connection"), this));
  protocol_ = new SettingsRow(QStringLiteral("Protocol"), this);
  connect(protocol_, &QAbstractButton::clicked, this,
          [this] { state_.setPicker(QStringLiteral("protocol")); });
  list->addWidget(protocol_);
  dns_ = new SettingsRow(QStringLiteral("DNS server"), this);
  connect(dns_, &QAbstractButton::clicked, this,
          [this] { state_.setPicker(QStringLiteral("dns")); });
  list->addWidget(dns_);
  leakProtection_ = new SwitchRow(QStringLiteral("DNS leak protection"), this);
  connect(leakProtection_->control(), &SettingsSwitch::flipRequested, this,
          [this] { flip(&ConnectionSettings::dnsLeakProtection); });
  list->addWidget(leakProtection_);
  autoConnect_ = new SwitchRow(QStringLiteral("Auto-connect on launch"), this);
  connect(autoConnect_->control(), &SettingsSwitch::flipRequested, this,
          [this] { flip(&ConnectionSettings::autoConnect); });
  list->addWidget(autoConnect_);
  reconnect_ = new SwitchRow(QStringLiteral("Reconnect on network change"), this);
  connect(reconnect_->control(), &SettingsSwitch::flipRequested, this,
          [this] { flip(&ConnectionSettings::reconnectOnNetworkChange); });
  list->addWidget(reconnect_);
  applyNote_ = makeNote(QStringLiteral("Connection settings apply the next time you connect."),
                        kApplyNotePadding, this);
  list->addWidget(applyNote_);

  list->addWidget(makeSectionHeader(QStringLiteral("Account"), this));
  accountName_ = new ValueRow(QStringLiteral("Account name"), this);
  list->addWidget(accountName_);
  list->addWidget(
      makeNote(QStringLiteral("This account stays signed in on this Mac."), kNotePadding, this));
  reference_ = new ValueRow(QStringLiteral("Account reference"), this);
  list->addWidget(reference_);
  auto* recoveryCode = new SettingsRow(QStringLiteral("Account recovery code"), this);
  connect(recoveryCode, &QAbstractButton::clicked, this, [this] { model_.showRecovery(); });
  list->addWidget(recoveryCode);
  auto* restore = new SettingsRow(QStringLiteral("Restore an existing account"), this);
  connect(restore, &QAbstractButton::clicked, this, [this] {
    // The recovery page asks for consent again before it replaces this account.
    state_.setPrivacyAccepted(false);
    model_.setPage(MacAppModel::Page::recovery);
  });
  list->addWidget(restore);
  auto* remove = new SettingsRow(QStringLiteral("Delete account"), this);
  connect(remove, &QAbstractButton::clicked, this, [this] { state_.setDeleteConfirm(true); });
  list->addWidget(remove);

  list->addWidget(makeSectionHeader(QStringLiteral("About"), this));
  auto* privacy = new SettingsRow(QStringLiteral("VPN and privacy"), this);
  connect(privacy, &QAbstractButton::clicked, this,
          [this] { state_.setPrivacyOpen(!state_.privacyOpen()); });
  list->addWidget(privacy);
  privacyBlock_ = new QWidget(this);
  auto* block = new QVBoxLayout(privacyBlock_);
  block->setContentsMargins(0, 0, 0, 0);
  block->setSpacing(0);
  privacySection_ =
      new DisclosureSection(QStringLiteral("Your VPN and your data"), privacySummary(nullptr));
  block->addWidget(padded(privacySection_, kBlockPadding));
  block->addWidget(padded(legalLinks(nullptr), kBlockPadding));
  privacyBlock_->hide();
  list->addWidget(privacyBlock_);
  auto* showDiagnostics = new SettingsRow(QStringLiteral("Display diagnostics"), this);
  connect(showDiagnostics, &QAbstractButton::clicked, this,
          [this] { state_.setDiagnosticsOpen(!state_.diagnosticsOpen()); });
  list->addWidget(showDiagnostics);
  diagnostics_ = makeNote(QString(), kNotePadding, this);
  diagnostics_->label()->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                                 Qt::TextSelectableByKeyboard);
  diagnostics_->label()->setAccessibleName(QStringLiteral("Diagnostics"));
  list->addWidget(diagnostics_);
  version_ = new ValueRow(QStringLiteral("Version"), this);
  list->addWidget(version_);
  auto* removeSetup = new SettingsRow(QStringLiteral("Remove Mac VPN setup"), this);
  connect(removeSetup, &QAbstractButton::clicked, this, [this] { state_.setRemoveConfirm(true); });
  list->addWidget(removeSetup);
  list->addStretch(1);

  connect(&model_, &MacAppModel::changed, this, &SettingsPage::refresh);
  connect(&state_, &RootViewState::changed, this, &SettingsPage::refresh);
  refresh();
}

void SettingsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  privacySection_->setExpanded(false);
}

void SettingsPage::flip(bool ConnectionSettings::*field) {
  ConnectionSettings settings = model_.settings();
  settings.*field = !(settings.*field);
  model_.setSettings(settings);
}

void SettingsPage::refresh() {
  const ConnectionSettings& settings = model_.settings();
  protocol_->setValue(transportRowValue(settings.transport));
  dns_->setValue(dnsRowValue(settings.dns));
  leakProtection_->control()->setOn(settings.dnsLeakProtection);
  autoConnect_->control()->setOn(settings.autoConnect);
  reconnect_->control()->setOn(settings.reconnectOnNetworkChange);

  const NEVPNStatus status = model_.tunnel().status();
  applyNote_->setVisible(status == NEVPNStatus::connected || status == NEVPNStatus::connecting ||
                         status == NEVPNStatus::reasserting);

  const auto& session = model_.session();
  const bool named = session && session->user.auto_public_name.has_value();
  accountName_->setVisible(named);
  if (named) accountName_->setValue(QString::fromStdString(*session->user.auto_public_name));
  reference_->setValue(QString::fromStdString(model_.accountLabel()));

  // The disclosure starts collapsed each time the block appears.
  if (state_.privacyOpen() && privacyBlock_->isHidden()) privacySection_->setExpanded(false);
  privacyBlock_->setVisible(state_.privacyOpen());
  const QString version = appVersion();
  diagnostics_->setVisible(state_.diagnosticsOpen());
  if (state_.diagnosticsOpen()) {
    const QString text = diagnosticsText(version);
    if (diagnostics_->label()->text() != text) diagnostics_->label()->setText(text);
  }
  version_->setValue(version);
}

}  // namespace harbrix
