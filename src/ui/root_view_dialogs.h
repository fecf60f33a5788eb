#pragma once
// The root view's sheets and alerts, each a window-modal dialog of the app's
// window (its transient child), placed over the root view each time it opens
// (dialog_placement.h), that opens and closes with the flag it belongs to:
//
//   account-name sheet     RootViewState::namePrompt
//   recovery-code sheet    MacAppModel::recoveryReceipt (closing it clears it)
//   restore alert          RootViewState::restoreConfirm
//   delete alert           RootViewState::deleteConfirm
//   remove alert           RootViewState::removeConfirm
//
// Closing a dialog by any means (its buttons, Escape, the window's close
// button) resets its flag, so the flag and the dialog never disagree. The
// dialogs' accessible names are their titles.

#include <QObject>
#include <QPointer>
#include <functional>

class QDialog;
class QLabel;
class QLineEdit;
class QWidget;

namespace harbrix {

class AlertDialog;
class MacAppModel;
class RecoveryCodeBox;
class RootViewState;

class RootViewDialogs : public QObject {
  Q_OBJECT

 public:
  // The dialogs are children of `host` (the root view).
  RootViewDialogs(MacAppModel& model, RootViewState& state, QWidget* host);

  // Opens and closes the dialogs to match the flags, and refreshes their texts.
  void sync();

  QDialog* nameSheet() const { return nameSheet_; }
  QDialog* recoverySheet() const { return recoverySheet_; }
  AlertDialog* restoreAlert() const { return restoreAlert_; }
  AlertDialog* deleteAlert() const { return deleteAlert_; }
  AlertDialog* removeAlert() const { return removeAlert_; }

 private:
  void buildNameSheet(QWidget* host);
  void buildRecoverySheet(QWidget* host);
  AlertDialog* makeAlert(QWidget* host, const QString& title, const QString& confirm,
                         bool destructive, std::function<void()> reset,
                         std::function<void()> action, const QString& message);
  void saveName();

  MacAppModel& model_;
  RootViewState& state_;

  QDialog* nameSheet_ = nullptr;
  QLineEdit* nameField_ = nullptr;
  QLabel* nameError_ = nullptr;
  QDialog* recoverySheet_ = nullptr;
  RecoveryCodeBox* recoveryCode_ = nullptr;
  AlertDialog* restoreAlert_ = nullptr;
  AlertDialog* deleteAlert_ = nullptr;
  AlertDialog* removeAlert_ = nullptr;
};

}  // namespace harbrix
