/*
 * Owns the root view's modal dialogs: the account-name sheet, the recovery-code sheet and three
 * confirmation alerts, kept in step with MacAppModel and RootViewState. sync reads the model's
 * error and recovery receipt and the state's flags, updates texts and heights first, then opens or
 * closes each dialog through present. Each dialog's finished signal writes back, resetting its
 * flag or clearing the receipt, so the flag ends false whether the user or sync closed it. Model
 * calls that wait on work run as spawned tasks that nothing awaits.
 */
#include "ui/root_view_dialogs.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QVBoxLayout>

#include "app/mac_app_model.h"
#include "tasks/task.h"
#include "ui/alert_dialog.h"
#include "ui/dialog_placement.h"
#include "ui/purple_button.h"
#include "ui/recovery_code_box.h"
#include "ui/root_view_state.h"
#include "ui/style.h"
#include "ui/wrapped_label.h"

namespace harbrix {

namespace {

// Account-name sheet.
constexpr int kNameSheetWidth = 300;
constexpr int kNameSheetPadding = 24;
// Recovery-code sheet.
constexpr int kRecoverySheetWidth = 350;
constexpr int kRecoverySheetPadding = 28;
constexpr int kSheetSpacing = 18;

// The sheet gets a fixed width only; its height is set later by fitHeight once its contents are
// known.
QDialog* makeSheet(QWidget* host, const QString& title, int width) {
  auto* sheet = new QDialog(host, Qt::Sheet);
  sheet->setWindowTitle(title);
  sheet->setAccessibleName(title);
  sheet->setWindowModality(Qt::WindowModal);
  sheet->setFixedWidth(width);
  Style::setDialogLook(sheet, 14);
  return sheet;
}

// The sheet's column: `padding` on every side, the sheets' spacing between rows.
QVBoxLayout* sheetColumn(QDialog* sheet, int padding) {
  auto* layout = new QVBoxLayout(sheet);
  layout->setContentsMargins(padding, padding, padding, padding);
  layout->setSpacing(kSheetSpacing);
  return layout;
}

// A heading is a wrapped label in the style's font at the given size and weight.
QLabel* heading(const QString& text, qreal size, FontWeight weight, QWidget* parent) {
  return wrappedLabel(text, Style::font(size, weight), parent);
}

// A sheet of fixed width is as tall as its wrapped texts need.
void fitHeight(QDialog* sheet) {
  // Invalidating and activating makes the layout measure the current texts. With wrapped labels
  // the layout has height-for-width, so the height is computed at the sheet's fixed width; an
  // error message that wraps onto a second line makes the sheet taller.
  QLayout* layout = sheet->layout();
  layout->invalidate();
  layout->activate();
  sheet->setFixedHeight(layout->hasHeightForWidth() ? layout->totalHeightForWidth(sheet->width())
                                                    : layout->totalSizeHint().height());
}

// Shows or closes `dialog` as `shown` says, placed over the root view by
// `place` when it opens; a dialog closed here reports it like any other close,
// which resets a flag that is already reset.
void present(QDialog* dialog, bool shown, void (*place)(QWidget&, const QWidget&)) {
  // Acting only when the wanted state differs from the visible one means repeated syncs with the
  // same flags do nothing. Placement happens only when the dialog opens, and open shows it
  // window-modal without blocking.
  if (shown && !dialog->isVisible()) {
    place(*dialog, *dialog->parentWidget());
    dialog->open();
  } else if (!shown && dialog->isVisible()) {
    // Rejecting emits finished with Rejected, so the dialog's reset runs but its action does not.
    dialog->reject();
  }
}

}  // namespace

// Both sheets are fitted only after all their widgets are in place, so their first heights match
// their contents.
RootViewDialogs::RootViewDialogs(MacAppModel& model, RootViewState& state, QWidget* host)
    : QObject(host), model_(model), state_(state) {
  buildNameSheet(host);
  buildRecoverySheet(host);
  fitHeight(nameSheet_);
  fitHeight(recoverySheet_);
  // The restore alert resets restoreConfirm on every close, and on confirmation submits the
  // recovery code entered on the recovery page.
  restoreAlert_ = makeAlert(
      host, QStringLiteral("Restore another account?"), QStringLiteral("Restore account"), false,
      [this] {
        // The check skips a redundant state change when the flag is already false, as it is when
        // sync closed the alert.
        if (state_.restoreConfirm()) state_.setRestoreConfirm(false);
      },
      [this] { submitRecovery(model_, state_); },
      QStringLiteral("Your current account will be replaced on this Mac. "
                     "Save its recovery code first. Restoring transfers the "
                     "other account\u2019s VPN access from its previous "
                     "device."));
  // The delete alert is built as destructive, and its confirmation starts the model's account
  // deletion.
  deleteAlert_ = makeAlert(
      host, QStringLiteral("Delete your Harbrix account?"), QStringLiteral("Delete account"), true,
      [this] {
        if (state_.deleteConfirm()) state_.setDeleteConfirm(false);
      },
      [this] { spawn([&model = model_]() -> Task<> { co_await model.deleteAccount(); }); },
      QStringLiteral("Your account, devices and recovery code will be permanently removed."));
  // The remove alert is built as destructive too, and its confirmation starts the model's removal
  // of the VPN setup.
  removeAlert_ = makeAlert(
      host, QStringLiteral("Remove Harbrix VPN setup?"), QStringLiteral("Remove VPN setup"), true,
      [this] {
        if (state_.removeConfirm()) state_.setRemoveConfirm(false);
      },
      [this] { spawn([&model = model_]() -> Task<> { co_await model.removeVPN(); }); },
      QStringLiteral("Disconnect Harbrix first. Only this Mac version\u2019s "
                     "VPN profile and extension will be removed. Your "
                     "account stays available."));
}

// The message comes last here but is passed to AlertDialog second, after the title.
AlertDialog* RootViewDialogs::makeAlert(QWidget* host, const QString& title, const QString& confirm,
                                        bool destructive, std::function<void()> reset,
                                        std::function<void()> action, const QString& message) {
  auto* alert = new AlertDialog(title, message, confirm, destructive, host);
  // Every close resets the flag; only the confirming button runs the action
  // (a close from outside, or Escape, never does). The actions start tasks
  // that nothing waits for.
  connect(alert, &QDialog::finished, this,
          [reset = std::move(reset), action = std::move(action)](int result) {
            // The reset runs before the action, so the flag is already false when the action runs.
            reset();
            if (result == QDialog::Accepted) action();
          });
  return alert;
}

void RootViewDialogs::buildNameSheet(QWidget* host) {
  nameSheet_ = makeSheet(host, QStringLiteral("Choose account name"), kNameSheetWidth);
  QVBoxLayout* layout = sheetColumn(nameSheet_, kNameSheetPadding);
  auto* title =
      heading(QStringLiteral("Choose account name"), 20, FontWeight::semibold, nameSheet_);
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);

  nameField_ = new QLineEdit(nameSheet_);
  nameField_->setPlaceholderText(QStringLiteral("Account name"));
  nameField_->setAccessibleName(QStringLiteral("Account name"));
  // textEdited fires only for user edits, so text written by sync is not sent back into the state.
  connect(nameField_, &QLineEdit::textEdited, this,
          [this](const QString& text) { state_.setName(text); });
  layout->addWidget(nameField_);

  auto* save = new PurpleButton(QStringLiteral("Save"), nameSheet_);
  save->setAccessibleName(QStringLiteral("Save"));
  // With autoDefault off, neither button becomes a default button that Return in the field would
  // press.
  save->setAutoDefault(false);
  connect(save, &QPushButton::clicked, this, &RootViewDialogs::saveName);
  layout->addWidget(save);

  auto* cancel = new QPushButton(QStringLiteral("Cancel"), nameSheet_);
  cancel->setAccessibleName(QStringLiteral("Cancel"));
  cancel->setFlat(true);
  cancel->setAutoDefault(false);
  // Cancel only clears the flag; the sheet itself closes when sync next runs present with the flag
  // false.
  connect(cancel, &QPushButton::clicked, this, [this] { state_.setNamePrompt(false); });
  layout->addWidget(cancel, 0, Qt::AlignHCenter);

  nameError_ = new QLabel(nameSheet_);
  nameError_->setFont(Style::font(14, FontWeight::regular));
  nameError_->setWordWrap(true);
  nameError_->setAlignment(Qt::AlignCenter);
  Style::setTextColour(nameError_, Style::red());
  // The error line starts hidden; sync shows it with the model's error text and refits the sheet.
  nameError_->hide();
  layout->addWidget(nameError_);

  // Dismissal (Escape or the close button) only closes the sheet.
  connect(nameSheet_, &QDialog::finished, this, [this] {
    if (state_.namePrompt()) state_.setNamePrompt(false);
  });
}

// The name is copied before the task starts, so later edits do not change what is saved. The
// QPointer is checked after the await because the state may be gone by then.
void RootViewDialogs::saveName() {
  // The sheet reads the message line again after the awaited save: it closes
  // only when the save left no message. The view state may go with the window.
  const std::string name = state_.name().toStdString();
  spawn([&model = model_, state = QPointer<RootViewState>(&state_), name]() -> Task<> {
    co_await model.updateName(name);
    // An error from the save leaves the sheet open, where sync shows the message.
    if (state && !model.error()) state->setNamePrompt(false);
  });
}

void RootViewDialogs::buildRecoverySheet(QWidget* host) {
  recoverySheet_ = makeSheet(host, QStringLiteral("Save your recovery code"), kRecoverySheetWidth);
  QVBoxLayout* layout = sheetColumn(recoverySheet_, kRecoverySheetPadding);
  layout->addWidget(
      heading(QStringLiteral("Save your recovery code"), 22, FontWeight::bold, recoverySheet_));
  layout->addWidget(heading(QStringLiteral("This code restores your account on a replacement "
                                           "device. Keep it somewhere private. Recovering on "
                                           "another device transfers your VPN access."),
                            14, FontWeight::regular, recoverySheet_));

  // The box takes the sheet's width minus its padding on both sides: 350 − 2 × 28 = 294.
  recoveryCode_ =
      new RecoveryCodeBox(kRecoverySheetWidth - 2 * kRecoverySheetPadding, recoverySheet_);
  recoveryCode_->setAccessibleName(QStringLiteral("Recovery code"));
  layout->addWidget(recoveryCode_);

  auto* saved = new PurpleButton(QStringLiteral("I saved my code"), recoverySheet_);
  saved->setAccessibleName(QStringLiteral("I saved my code"));
  saved->setAutoDefault(false);
  // Clearing the receipt makes the next sync close the sheet, because present then sees no
  // receipt.
  connect(saved, &QPushButton::clicked, this, [this] { model_.setRecoveryReceipt(std::nullopt); });
  layout->addWidget(saved);

  // Closing it by any means, Escape included, clears the receipt.
  connect(recoverySheet_, &QDialog::finished, this, [this] {
    // The check avoids clearing the receipt again after the saved button has already cleared it.
    if (model_.recoveryReceipt()) model_.setRecoveryReceipt(std::nullopt);
  });
}

void RootViewDialogs::sync() {
  // Texts first, so that a dialog opens with them at its height.
  if (nameField_->text() != state_.name()) nameField_->setText(state_.name());
  const std::optional<std::string>& error = model_.error();
  const QString errorText = error ? QString::fromStdString(*error) : QString();
  // isVisibleTo checks the label's own visibility inside the sheet, whether or not the sheet is
  // shown. The text and height change only when visibility or text differ.
  if (nameError_->isVisibleTo(nameSheet_) != error.has_value() || nameError_->text() != errorText) {
    nameError_->setVisible(error.has_value());
    nameError_->setText(errorText);
    fitHeight(nameSheet_);
  }
  const std::optional<Secret>& receipt = model_.recoveryReceipt();
  // Transient copies of the code for the text view, wiped at the end of the scope.
  QString code = receipt
                     ? QString::fromUtf8(receipt->data(), static_cast<qsizetype>(receipt->size()))
                     : QString();
  QString shown = recoveryCode_->toPlainText();
  // The guard overwrites both strings' UTF-16 buffers (size × sizeof(QChar) bytes) on every exit
  // from sync.
  const auto wipeCopies = qScopeGuard([&code, &shown] {
    Secret::wipe(code.data(), static_cast<std::size_t>(code.size()) * sizeof(QChar));
    Secret::wipe(shown.data(), static_cast<std::size_t>(shown.size()) * sizeof(QChar));
  });
  // An empty receipt gives an empty code, which clears the box; each change of code refits the
  // sheet's height.
  if (shown != code) {
    recoveryCode_->setCode(code);
    fitHeight(recoverySheet_);
  }

  // Presenting comes after every text and height update, so a dialog opens already at its final
  // size.
  present(nameSheet_, state_.namePrompt(), placeSheet);
  present(recoverySheet_, receipt.has_value(), placeSheet);
  present(restoreAlert_, state_.restoreConfirm(), placeAlert);
  present(deleteAlert_, state_.deleteConfirm(), placeAlert);
  present(removeAlert_, state_.removeConfirm(), placeAlert);
}

}  // namespace harbrix
