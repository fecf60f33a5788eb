#pragma once
// The one view of the app's window. From top to bottom: a header (the home
// header on home and regions while signed in, else the page header with the
// title), the model's message line, the extension status line, the main area
// (the home page, or one of the other pages in a scroll area) and a small busy
// spinner. Over that: the picker overlay, laid over the whole view, and the
// sheets and alerts of RootViewDialogs.
//
// It holds no flow: every change of the model or of the view state re-applies
// the rules of root_view_rules.h. The view state (RootViewState) lives as long
// as the view, which the window keeps for the life of the process, so texts
// and open flags survive closing and showing the window.

#include <QWidget>
#include <optional>

#include "ui/root_view_state.h"

class QLabel;
class QStackedWidget;

namespace harbrix {

class ActivitySpinner;
class HomeHeader;
class MacAppModel;
class PageHeader;
class PickerOverlay;
class RootViewDialogs;

class MacRootView : public QWidget {
  Q_OBJECT

 public:
  // `picker` is the list the picker overlay opens with; none for no overlay.
  explicit MacRootView(MacAppModel& model, std::optional<QString> picker = std::nullopt,
                       QWidget* parent = nullptr);
  ~MacRootView() override;

  RootViewState& state() { return state_; }
  RootViewDialogs& dialogs() const { return *dialogs_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // `page` in a vertical scroll area with the side and bottom paddings (no
  // side padding when `flush`).
  QWidget* scrolling(QWidget* page, bool flush, int spacing);
  // Re-applies every rule; runs after each change of the model or the state.
  void sync();

  MacAppModel& model_;
  RootViewState state_;

  HomeHeader* homeHeader_;
  PageHeader* pageHeader_;
  QWidget* messageLine_;
  QLabel* message_;
  QWidget* statusLine_;
  QLabel* status_;
  QStackedWidget* mainArea_;
  QWidget* homeArea_;
  QWidget* helpArea_;
  QWidget* settingsArea_;
  QWidget* recoveryArea_;
  QWidget* welcomeArea_;
  QWidget* spinnerRow_;
  ActivitySpinner* spinner_;
  PickerOverlay* picker_;
  RootViewDialogs* dialogs_;

  // The signed-in user's id as last seen: a change empties the composer.
  std::optional<std::int64_t> user_;
};

}  // namespace harbrix
