/*
 * Builds the privacy pieces shared by several pages; each factory returns a new widget owned by
 * the parent it is given. Only the consent box carries state: it mirrors RootViewState's
 * privacyAccepted in both directions, through two connections that cannot feed each other.
 */
#include "ui/privacy_notice.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QStringList>

#include "ui/link_button.h"
#include "ui/root_view_state.h"
#include "ui/style.h"
#include "ui/web_addresses.h"

namespace harbrix {

namespace {

constexpr int kSummaryTopPadding = 8;

}  // namespace

// The sentences are joined in this order into one paragraph, with a single space between each
// pair.
QString privacySummaryText() {
  return QStringList{
      QStringLiteral("Harbrix uses your service account, optional account name and an "
                     "app-generated device identifier to manage access."),
      QStringLiteral("Account keys stay in protected storage on your Mac."),
      QStringLiteral("When connected, your traffic passes through the VPN server."),
      QStringLiteral("The service processes your IP address, connection information and traffic "
                     "totals to operate the VPN."),
      QStringLiteral("Help Desk messages are stored with your account."),
      QStringLiteral("This information provides and protects the service; it is not used for "
                     "advertising or tracking across other apps."),
  }
      .join(QLatin1Char(' '));
}

QLabel* privacySummary(QWidget* parent) {
  auto* label = new QLabel(privacySummaryText(), parent);
  label->setFont(Style::font(12, FontWeight::regular));
  // Only WindowText changes on a copy of the label's palette, so the other colour roles stay as
  // inherited.
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, Style::muted());
  label->setPalette(palette);
  label->setWordWrap(true);
  // The 8 points are a top contents margin inside the label, added to whatever spacing the host
  // layout puts above it.
  label->setContentsMargins(0, kSummaryTopPadding, 0, 0);
  return label;
}

QCheckBox* consentBox(RootViewState& state, QWidget* parent) {
  auto* box =
      new QCheckBox(QStringLiteral("I agree to this processing for the VPN service"), parent);
  box->setFont(Style::font(12, FontWeight::regular));
  box->setChecked(state.privacyAccepted());
  // The state is written only when it differs from the box, so it sees no needless change. With
  // the state as context, the connection ends when the state is destroyed.
  QObject::connect(box, &QCheckBox::toggled, &state, [&state](bool checked) {
    if (state.privacyAccepted() != checked) state.setPrivacyAccepted(checked);
  });
  // The blocker keeps setChecked from emitting toggled, so writing the state's value back cannot
  // loop into the handler above; with the box as context, this connection ends with the box.
  QObject::connect(&state, &RootViewState::changed, box, [box, &state] {
    const QSignalBlocker quiet(box);
    box->setChecked(state.privacyAccepted());
  });
  return box;
}

QWidget* legalLinks(QWidget* parent) {
  auto* row = new QWidget(parent);
  // Zero margins keep the links flush with the column the row is placed in.
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(
      new LinkButton(QStringLiteral("Terms of use"), web_addresses::termsOfUse(), row), 0,
      Qt::AlignVCenter);
  // The stretch takes all the spare width, pushing the two links to opposite ends of the row.
  layout->addStretch(1);
  layout->addWidget(
      new LinkButton(QStringLiteral("Privacy policy"), web_addresses::privacyPolicy(), row), 0,
      Qt::AlignVCenter);
  return row;
}

LinkButton* supportLink(QWidget* parent) {
  return new LinkButton(QStringLiteral("Email support"), web_addresses::supportMail(), parent);
}

}  // namespace harbrix
