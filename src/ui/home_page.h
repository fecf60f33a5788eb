#pragma once
// The home page: the server button, the connect control, the status sentence and the rates.

#include <QWidget>

namespace harbrix {

class MacAppModel;
class RootViewState;

class HomePage : public QWidget {
  Q_OBJECT

 public:
  HomePage(MacAppModel& model, RootViewState& state, QWidget* parent = nullptr);

 private:
  MacAppModel& model_;
  RootViewState& state_;
};

}  // namespace harbrix
