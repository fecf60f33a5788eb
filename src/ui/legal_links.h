#pragma once
// The texts and links that several pages show: the summary of what the
// service does with the user's data, the row of the two legal links, and the
// link that writes to support.

#include <QLabel>
#include <QString>
#include <QUrl>
#include <QWidget>

namespace harbrix {

// Where the links lead.
QUrl termsOfUseUrl();
QUrl privacyPolicyUrl();
QUrl supportMailUrl();

// The six sentences of the data-processing summary, joined by spaces.
QString privacySummaryText();

// The summary: 12 regular in the muted colour, wrapped, 8 above.
QWidget* makePrivacySummary(QWidget* parent = nullptr);

// "Terms of use", a flexible space and "Privacy policy" in one row; the
// system's browser opens them.
QWidget* makeLegalLinks(QWidget* parent = nullptr);

// The link "Email support" in purple; the system's mail handler opens it.
QLabel* makeSupportLink(QWidget* parent = nullptr);

}  // namespace harbrix
