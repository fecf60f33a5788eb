#pragma once
// The recovery page: restores an account from its recovery code.

#include <QWidget>

namespace harbrix {

class MacAppModel;
class RootViewState;

class RecoveryPage : public QWidget {
  Q_OBJECT

 public:
  RecoveryPage(MacAppModel& model, RootViewState& state, QWidget* parent = nullptr);

 private:
  MacAppModel& model_;
  RootViewState& state_;
};

}  // namespace harbrix
