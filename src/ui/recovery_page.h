#pragma once
// The recovery page: the user enters a saved recovery code to restore an
// account, on a Mac without one or, from the settings page, in place of the
// signed-in account (which the root view's alert asks about first).
//
// The page is its own stack aligned to the leading edge, 20 apart; the root
// view gives it its scroll area and side paddings. It redraws from the model
// and the root view's state on every change of either.

#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace harbrix {

class DisclosureSection;
class LinkButton;
class MacAppModel;
class PurpleButton;
class RootViewState;

class RecoveryPage : public QWidget {
  Q_OBJECT

 public:
  RecoveryPage(MacAppModel& model, RootViewState& state, QWidget* parent = nullptr);

  // The restore action of the button and of Return in the code field: nothing
  // without consent; without an account the recovery starts at once; with one
  // the state's restore alert is raised, and its confirmation submits.
  void restore();

  QLabel* title() const { return title_; }
  QLineEdit* codeField() const { return code_; }
  DisclosureSection* privacy() const { return privacy_; }
  QCheckBox* consent() const { return consent_; }
  PurpleButton* restoreButton() const { return restore_; }
  LinkButton* support() const { return support_; }

 private:
  void refresh();

  MacAppModel& model_;
  RootViewState& state_;
  QLabel* title_;
  QLabel* explanation_;
  QLineEdit* code_;
  DisclosureSection* privacy_;
  QCheckBox* consent_;
  PurpleButton* restore_;
  LinkButton* support_;
};

}  // namespace harbrix
