#pragma once
// The settings page: connection settings, privacy, diagnostics and the account actions.

#include <QWidget>

namespace harbrix {

class MacAppModel;
class RootViewState;

class SettingsPage : public QWidget {
  Q_OBJECT

 public:
  SettingsPage(MacAppModel& model, RootViewState& state, QWidget* parent = nullptr);

 private:
  MacAppModel& model_;
  RootViewState& state_;
};

}  // namespace harbrix
