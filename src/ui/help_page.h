#pragma once
// The help page: the conversation with support, the composer and its screenshot.

#include <QWidget>

namespace harbrix {

class MacAppModel;
class RootViewState;

class HelpPage : public QWidget {
  Q_OBJECT

 public:
  HelpPage(MacAppModel& model, RootViewState& state, QWidget* parent = nullptr);

 private:
  MacAppModel& model_;
  RootViewState& state_;
};

}  // namespace harbrix
