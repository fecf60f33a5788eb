#pragma once
// The welcome page: shown without an account; creates one after consent.

#include <QWidget>

namespace harbrix {

class MacAppModel;
class RootViewState;

class WelcomePage : public QWidget {
  Q_OBJECT

 public:
  WelcomePage(MacAppModel& model, RootViewState& state, QWidget* parent = nullptr);

 private:
  MacAppModel& model_;
  RootViewState& state_;
};

}  // namespace harbrix
