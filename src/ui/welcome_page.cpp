/*
 * Builds the welcome page as one vertical stack: the icon if present, title, resume notice and
 * retry button, privacy section, consent box, create button, recovery button and links. Retry and
 * create start coroutine tasks on the model, and the recovery button switches the model's page.
 * refresh sets what is visible and enabled from the model and from the root state's privacy
 * consent. It runs once at construction and on every change signal of either.
 */
#include "ui/welcome_page.h"

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>
#include <string>

#include "app/mac_app_model.h"
#include "platform/bundle/bundle.h"
#include "tasks/task.h"
#include "ui/app_icon.h"
#include "ui/disclosure_section.h"
#include "ui/outline_button.h"
#include "ui/privacy_notice.h"
#include "ui/purple_button.h"
#include "ui/root_view_state.h"
#include "ui/style.h"

namespace harbrix {

namespace {

constexpr int kSpacing = 22;
constexpr int kIconSide = 86;
constexpr int kIconTopPadding = 22;
constexpr int kLinksTopPadding = 12;

}  // namespace

WelcomePage::WelcomePage(MacAppModel& model, RootViewState& state, QWidget* parent)
    : WelcomePage(model, state, platform::Bundle::main(), parent) {}

WelcomePage::WelcomePage(MacAppModel& model, RootViewState& state, const platform::Bundle& bundle,
                         QWidget* parent)
    : QWidget(parent),
      model_(model),
      state_(state),
      title_(new QLabel(QStringLiteral("Welcome to Harbrix"), this)),
      notice_(new QLabel(QStringLiteral("Your account could not be loaded yet. Your saved details "
                                        "have not been deleted. Check your connection and try "
                                        "again."),
                         this)),
      tryAgain_(new PurpleButton(QStringLiteral("Try again"), this)),
      privacy_(new DisclosureSection(QStringLiteral("Your VPN and your data"),
                                     privacySummary(nullptr), this)),
      consent_(consentBox(state, this)),
      create_(new PurpleButton(QStringLiteral("Create account"), this)),
      recoveryCode_(new OutlineButton(QStringLiteral("I have a recovery code"), this)),
      links_(legalLinks(this)) {
  // Texts take the page's text colour wherever the page is hosted (a scroll
  // area's viewport would give them the input fields' one).
  setBackgroundRole(QPalette::Window);
  setForegroundRole(QPalette::WindowText);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  // Spacing goes only between shown widgets, because a QVBoxLayout skips hidden ones.
  stack->setSpacing(kSpacing);

  // A missing icon leaves no gap: the page starts with its title.
  if (const QImage image = appIcon(bundle); !image.isNull()) {
    icon_ = new QLabel(this);
    icon_->setPixmap(QPixmap::fromImage(
        image.scaled(kIconSide, kIconSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
    // The label is 22 taller than the image and aligns it to the bottom, so the extra height sits
    // above the icon as top padding.
    icon_->setFixedSize(kIconSide, kIconSide + kIconTopPadding);
    icon_->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    stack->addWidget(icon_, 0, Qt::AlignHCenter);
  }

  title_->setFont(Style::font(23, FontWeight::bold));
  title_->setAlignment(Qt::AlignCenter);
  title_->setWordWrap(true);
  stack->addWidget(title_);

  notice_->setAlignment(Qt::AlignCenter);
  notice_->setWordWrap(true);
  Style::setTextColour(notice_, Style::muted());
  stack->addWidget(notice_);
  stack->addWidget(tryAgain_);

  stack->addWidget(privacy_);
  stack->addWidget(consent_, 0, Qt::AlignHCenter);
  stack->addWidget(create_);

  stack->addWidget(recoveryCode_);

  links_->setFont(Style::font(11, FontWeight::medium));
  links_->setContentsMargins(0, kLinksTopPadding, 0, 0);
  stack->addWidget(links_);

  // Each click spawns its own task, which holds the model by reference. The model must therefore
  // outlive any task still running.
  connect(tryAgain_, &QAbstractButton::clicked, this,
          [&model] { spawn([&model]() -> Task<> { co_await model.retryResume(); }); });
  connect(create_, &QAbstractButton::clicked, this, [&model] {
    spawn([&model]() -> Task<> {
      // The account is created with an empty name.
      const std::string name;
      co_await model.createAccount(name);
    });
  });
  connect(recoveryCode_, &QAbstractButton::clicked, this,
          [&model] { model.setPage(MacAppModel::Page::recovery); });

  connect(&model_, &MacAppModel::changed, this, &WelcomePage::refresh);
  connect(&state_, &RootViewState::changed, this, &WelcomePage::refresh);
  // Called once here so that the first layout already matches the model before any change signal
  // arrives.
  refresh();
}

void WelcomePage::refresh() {
  // While a resume is pending, the notice and retry button replace the privacy section, consent
  // box and create button. The recovery button and links show in both states.
  const bool pending = model_.resumePending();
  notice_->setVisible(pending);
  tryAgain_->setVisible(pending);
  tryAgain_->setEnabled(!model_.busy());
  privacy_->setVisible(!pending);
  consent_->setVisible(!pending);
  create_->setVisible(!pending);
  // Create needs all three: the model idle, the model loaded, and privacy accepted in the root
  // state. Ticking consent while the model is busy leaves the button disabled until a later
  // refresh finds the model idle.
  create_->setEnabled(!model_.busy() && model_.loaded() && state_.privacyAccepted());
}

}  // namespace harbrix
