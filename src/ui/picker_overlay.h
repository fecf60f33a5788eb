#pragma once
// The picker overlay: the menu card and the server, protocol and DNS sheets, laid over the whole
// root view.

#include <QWidget>

namespace harbrix {

class MacAppModel;
class RootViewState;

class PickerOverlay : public QWidget {
  Q_OBJECT

 public:
  PickerOverlay(MacAppModel& model, RootViewState& state, QWidget* parent = nullptr);

 private:
  MacAppModel& model_;
  RootViewState& state_;
};

}  // namespace harbrix
