#pragma once
// A confirmation alert of the window: its title in bold above its message,
// then two buttons, "Cancel" and the confirming one, in that order on every
// desktop (the confirming one at the trailing end), whatever order the
// desktop's own dialogs use.
//
// The confirming button accepts the alert; "Cancel", Escape and the window
// manager's close button reject it, so `finished` tells the two apart. Return
// presses the confirming button, except for a destructive action, where it
// presses "Cancel". The alert's accessible name is its title.

#include <QDialog>

class QLabel;
class QPushButton;

namespace harbrix {

class AlertDialog : public QDialog {
  Q_OBJECT

 public:
  AlertDialog(const QString& title, const QString& message, const QString& confirm,
              bool destructive, QWidget* parent);

  QLabel* titleLabel() const { return title_; }
  QLabel* messageLabel() const { return message_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* confirmButton() const { return confirm_; }

 private:
  QLabel* title_;
  QLabel* message_;
  QPushButton* cancel_;
  QPushButton* confirm_;
};

}  // namespace harbrix
