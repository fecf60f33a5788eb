#pragma once
// The settings page: connection settings, privacy, diagnostics and the account actions.
//
// One long list in three sections (connection, account, about). The rows are
// built once and follow the model and the root view's state: the switches
// write the model's settings, which the model saves at once; the rows that
// open a list, an alert or another page only set the root view's state or the
// model's page.

#include <QString>
#include <QWidget>

#include "portal/connection_settings.h"

class QLabel;

namespace harbrix {

class DisclosureSection;
class MacAppModel;
class PaddedLabel;
class RootViewState;
class SettingsRow;
class SwitchRow;
class ValueRow;

// The Protocol row's value: the raw value in upper case (AUTO, WG, AWG).
QString transportRowValue(ConnectionSettings::Transport transport);
// The DNS row's value: the resolver's display name ("Server DNS", ...).
QString dnsRowValue(ConnectionSettings::DNS dns);
// The two lines of the diagnostics text: the operating system's name and
// version, then the build's processor family, " · Harbrix " and `version`.
QString diagnosticsText(const QString& version);

class SettingsPage : public QWidget {
  Q_OBJECT

 public:
  SettingsPage(MacAppModel& model, RootViewState& state, QWidget* parent = nullptr);

 protected:
  // The privacy block's disclosure starts collapsed each time the page shows.
  void showEvent(QShowEvent* event) override;

 private:
  // Brings every row in line with the model and the root view's state.
  void refresh();
  void flip(bool ConnectionSettings::*field);

  MacAppModel& model_;
  RootViewState& state_;

  SettingsRow* protocol_;
  SettingsRow* dns_;
  SwitchRow* leakProtection_;
  SwitchRow* autoConnect_;
  SwitchRow* reconnect_;
  PaddedLabel* applyNote_;
  ValueRow* accountName_;
  ValueRow* reference_;
  QWidget* privacyBlock_;
  DisclosureSection* privacySection_;
  PaddedLabel* diagnostics_;
  ValueRow* version_;
};

}  // namespace harbrix
