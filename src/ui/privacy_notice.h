#pragma once
// The pieces about the user's data that several pages show: the privacy
// summary, the consent box of the welcome and recovery pages, the row of
// legal links and the support link. Their addresses come from
// web_addresses.h.

#include <QString>

class QCheckBox;
class QLabel;
class QWidget;

namespace harbrix {

class LinkButton;
class RootViewState;

// The six sentences of the summary, joined by single spaces.
QString privacySummaryText();

// The summary in the small muted face, wrapped, with 8 points above.
QLabel* privacySummary(QWidget* parent);

// "I agree to this processing for the VPN service", bound both ways to the
// state's `privacyAccepted`.
QCheckBox* consentBox(RootViewState& state, QWidget* parent);

// "Terms of use" at the leading end and "Privacy policy" at the trailing end
// of one row; the row's font applies to both.
QWidget* legalLinks(QWidget* parent);

// "Email support": a new e-mail to the support mailbox.
LinkButton* supportLink(QWidget* parent);

}  // namespace harbrix
