/*
 * Builds the alert top to bottom in one vertical layout: the bold title, a small gap, the message,
 * a wider gap, then a button row that a stretch pushes to the trailing end. Cancel is wired to
 * reject and the confirming button to accept, and the dialog's size is fixed last, from the
 * finished layout.
 */
#include "ui/alert_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/style.h"
#include "ui/wrapped_label.h"

namespace harbrix {

namespace {

constexpr int kWidth = 300;
constexpr int kPadding = 20;
constexpr int kTitleSpacing = 8;
constexpr int kButtonsSpacing = 20;
constexpr int kButtonSpacing = 8;
constexpr qreal kTitleSize = 15;
constexpr qreal kMessageSize = 13;

}  // namespace

AlertDialog::AlertDialog(const QString& title, const QString& message, const QString& confirm,
                         bool destructive, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(title);
  setAccessibleName(title);
  // Window modality blocks input only to the parent window, not to the rest of the app.
  setWindowModality(Qt::WindowModal);
  Style::setDialogLook(this, kMessageSize);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  layout->setSpacing(0);
  title_ = wrappedLabel(title, Style::font(kTitleSize, FontWeight::bold), this);
  layout->addWidget(title_);
  layout->addSpacing(kTitleSpacing);
  message_ = wrappedLabel(message, Style::font(kMessageSize, FontWeight::regular), this);
  layout->addWidget(message_);
  layout->addSpacing(kButtonsSpacing);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(kButtonSpacing);
  buttons->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setAccessibleName(cancel_->text());
  confirm_ = new QPushButton(confirm, this);
  confirm_->setAccessibleName(confirm);
  buttons->addWidget(cancel_);
  buttons->addWidget(confirm_);
  layout->addLayout(buttons);
  // A destructive action is never the one Return picks.
  (destructive ? cancel_ : confirm_)->setDefault(true);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(confirm_, &QPushButton::clicked, this, &QDialog::accept);

  setFixedWidth(kWidth);
  // The height comes from the layout at the fixed width, so the wrapped title and message set it;
  // with 20 padding on each side the labels wrap within 260 of the 300.
  setFixedHeight(layout->totalHeightForWidth(kWidth));
}

}  // namespace harbrix
