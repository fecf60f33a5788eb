#include "ui/recovery_page.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "app/mac_app_model.h"
#include "app/user_text.h"
#include "ui/disclosure_section.h"
#include "ui/link_button.h"
#include "ui/privacy_notice.h"
#include "ui/purple_button.h"
#include "ui/root_view_state.h"
#include "ui/style.h"

namespace harbrix {

namespace {

constexpr int kSpacing = 20;
// The shortest recovery code the service issues, in characters.
constexpr std::size_t kShortestCode = 24;

}  // namespace

RecoveryPage::RecoveryPage(MacAppModel& model, RootViewState& state, QWidget* parent)
    : QWidget(parent),
      model_(model),
      state_(state),
      title_(new QLabel(QStringLiteral("Restore your Harbrix account"), this)),
      explanation_(new QLabel(QStringLiteral("Enter your saved recovery code. This transfers your "
                                             "account and disconnects its previous device."),
                              this)),
      code_(new QLineEdit(this)),
      privacy_(new DisclosureSection(QStringLiteral("Your VPN and your data"),
                                     privacySummary(nullptr), this)),
      consent_(consentBox(state, this)),
      restore_(new PurpleButton(QStringLiteral("Restore account"), this)),
      support_(supportLink(this)) {
  // Texts take the page's text colour wherever the page is hosted (a scroll
  // area's viewport would give them the input fields' one).
  setBackgroundRole(QPalette::Window);
  setForegroundRole(QPalette::WindowText);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(kSpacing);

  title_->setFont(Style::font(23, FontWeight::bold));
  title_->setWordWrap(true);
  stack->addWidget(title_);

  explanation_->setWordWrap(true);
  QPalette muted = explanation_->palette();
  muted.setColor(QPalette::WindowText, Style::muted());
  explanation_->setPalette(muted);
  stack->addWidget(explanation_);

  // The code is a secret: masked, and the password mode refuses to copy it.
  code_->setEchoMode(QLineEdit::Password);
  code_->setPlaceholderText(QStringLiteral("Recovery code"));
  code_->setAccessibleName(QStringLiteral("Recovery code"));
  code_->setText(state_.recovery());
  stack->addWidget(code_);

  stack->addWidget(privacy_);
  stack->addWidget(consent_, 0, Qt::AlignLeft);
  stack->addWidget(restore_);
  stack->addWidget(support_, 0, Qt::AlignLeft);

  connect(code_, &QLineEdit::textEdited, &state_,
          [this](const QString& text) { state_.setRecovery(text); });
  connect(code_, &QLineEdit::returnPressed, this, &RecoveryPage::restore);
  connect(restore_, &QAbstractButton::clicked, this, &RecoveryPage::restore);

  connect(&model_, &MacAppModel::changed, this, &RecoveryPage::refresh);
  connect(&state_, &RootViewState::changed, this, &RecoveryPage::refresh);
  refresh();
}

void RecoveryPage::restore() {
  if (!state_.privacyAccepted()) return;
  if (!model_.session()) {
    submitRecovery(model_, state_);
  } else {
    state_.setRestoreConfirm(true);
  }
}

void RecoveryPage::refresh() {
  // Only a change from elsewhere (the submission emptying it) is written
  // back, so the cursor stays where the user types.
  if (code_->text() != state_.recovery()) code_->setText(state_.recovery());
  const std::string code = trimmedUserText(state_.recovery().toStdString());
  restore_->setEnabled(!model_.busy() && state_.privacyAccepted() &&
                       characterCount(code) >= kShortestCode);
}

}  // namespace harbrix
