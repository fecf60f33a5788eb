/*
 * Builds the home page and keeps it in step with the model through refresh, which runs on each
 * changed signal. From top to bottom it holds a server button (flag, shrinking country name and
 * chevron), the connect control with its status line, the speed row, and the app name, version and
 * account. The top padding follows the page's height and is recomputed on every resize. Clicking
 * the server opens the regions page and refreshes the model; the control toggles the VPN in a
 * task.
 */
#include "ui/home_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "app/mac_app_model.h"
#include "platform/bundle/bundle.h"
#include "tasks/task.h"
#include "ui/app_version.h"
#include "ui/connection_control.h"
#include "ui/country_flag.h"
#include "ui/fitting_label.h"
#include "ui/plain_button.h"
#include "ui/speed_row.h"
#include "ui/style.h"
#include "ui/symbol_icon.h"

namespace harbrix {

namespace {

using platform::NEVPNStatus;

constexpr int kPadding = 24;
constexpr int kMinimumGap = 24;
constexpr int kServerSpacing = 12;
constexpr qreal kFlagWidth = 40;
constexpr int kChevronSide = 20;
// The country name may shrink to 70% of its 26-point size, about 18 points, before it is elided.
constexpr qreal kCountryMinimumScale = 0.7;
constexpr int kStatusTopPadding = 8;
constexpr int kNameTopPadding = 10;
constexpr int kVersionTopPadding = 14;
constexpr int kAccountTopPadding = 10;
// Below this height the server button keeps a fixed gap above it.
constexpr int kTallPage = 550;
constexpr int kShortPagePadding = 28;
// At or above kTallPage the top padding is 16% of the height.
constexpr qreal kTallPageShare = 0.16;

// A centred label in the muted colour at the given point size.
QLabel* mutedLabel(QWidget* parent, qreal size) {
  auto* label = new QLabel(parent);
  label->setFont(Style::font(size, FontWeight::regular));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, Style::muted());
  label->setPalette(palette);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

// Securing covers the model's own attempt as well as the tunnel's connecting and reasserting
// states; every status other than connected reads as not private.
QString statusSentence(const MacAppModel& model) {
  const NEVPNStatus status = model.tunnel().status();
  if (model.connecting() || status == NEVPNStatus::connecting ||
      status == NEVPNStatus::reasserting) {
    return QStringLiteral("Securing your connection…");
  }
  if (status == NEVPNStatus::connected) return QStringLiteral("Your Internet is private.");
  return QStringLiteral("Your Internet is not private.");
}

}  // namespace

HomePage::HomePage(MacAppModel& model, RootViewState& state, QWidget* parent)
    : HomePage(model, state, platform::Bundle::main(), parent) {}

HomePage::HomePage(MacAppModel& model, RootViewState&, const platform::Bundle& bundle,
                   QWidget* parent)
    : QWidget(parent),
      model_(model),
      server_(new PlainButton(this)),
      serverRow_(new QHBoxLayout(server_)),
      flag_(new CountryFlag(std::nullopt, kFlagWidth, server_)),
      country_(new FittingLabel(QString(), server_)),
      control_(new ConnectionControl(
          [&model] { spawn([&model]() -> Task<> { co_await model.toggleVPN(); }); }, this)),
      status_(mutedLabel(this, 16)),
      rates_(new SpeedRow(this)),
      version_(mutedLabel(this, 12)),
      account_(mutedLabel(this, 12)) {
  // Texts take the page's text colour wherever the page is hosted (a scroll
  // area's viewport would give them the input fields' one).
  setBackgroundRole(QPalette::Window);
  setForegroundRole(QPalette::WindowText);
  serverRow_->setContentsMargins(0, 0, 0, 0);
  serverRow_->setSpacing(kServerSpacing);
  country_->setFont(Style::font(26, FontWeight::semibold));
  country_->setMinimumScaleFactor(kCountryMinimumScale);
  serverRow_->addWidget(flag_, 0, Qt::AlignVCenter);
  serverRow_->addWidget(country_, 1, Qt::AlignVCenter);
  serverRow_->addWidget(new SymbolIcon(QStringLiteral("chevron.down"), kChevronSide, Style::red(),
                                       QFont::Bold, server_),
                        0, Qt::AlignVCenter);
  server_->setAccessibleName(QStringLiteral("Choose your server"));
  country_->setText(QStringLiteral("Select region"));

  auto* stack = new QVBoxLayout(this);
  // Starts from the height at construction; resizeEvent corrects it once the page has its real
  // size.
  stack->setContentsMargins(kPadding, topPadding(height()), kPadding, kPadding);
  stack->setSpacing(0);
  stack->addWidget(server_, 0, Qt::AlignHCenter);
  // Expanding spacers, each at least 24 high, share the spare height between the server button and
  // the control, and between the status and the speeds.
  stack->addSpacerItem(
      new QSpacerItem(0, kMinimumGap, QSizePolicy::Minimum, QSizePolicy::Expanding));
  stack->addWidget(control_, 0, Qt::AlignHCenter);
  stack->addSpacing(kStatusTopPadding);
  stack->addWidget(status_);
  stack->addSpacerItem(
      new QSpacerItem(0, kMinimumGap, QSizePolicy::Minimum, QSizePolicy::Expanding));
  stack->addWidget(rates_);
  stack->addSpacing(kNameTopPadding);
  auto* name = new QLabel(QStringLiteral("Harbrix"), this);
  name->setFont(Style::font(22, FontWeight::bold));
  name->setAlignment(Qt::AlignCenter);
  stack->addWidget(name);
  stack->addSpacing(kVersionTopPadding);
  version_->setText(versionLine(bundle.infoDictionary()));
  stack->addWidget(version_);
  stack->addSpacing(kAccountTopPadding);
  stack->addWidget(account_);

  // Switches to the regions list at once and refreshes in a task that nothing waits for.
  connect(server_, &QAbstractButton::clicked, this, [this] {
    model_.setPage(MacAppModel::Page::regions);
    spawn([&model = model_]() -> Task<> { co_await model.refresh(); });
  });
  connect(&model_, &MacAppModel::changed, this, &HomePage::refresh);
  refresh();
}

QString HomePage::versionLine(const nlohmann::json& info) {
  return appVersion(info);
}

// Example: a height of 500 gives 28, 550 gives qRound(88.0) = 88, and 700 gives 112; the padding
// jumps from 28 to 88 at the threshold.
int HomePage::topPadding(int height) {
  return height < kTallPage ? kShortPagePadding : qRound(kTallPageShare * height);
}

// Runs before the base handler, so the layout is already set for this size.
void HomePage::resizeEvent(QResizeEvent* event) {
  QMargins margins = layout()->contentsMargins();
  const int top = topPadding(event->size().height());
  if (margins.top() != top) {
    margins.setTop(top);
    layout()->setContentsMargins(margins);
    // At once, not on the next pass of the event loop: the size just given is
    // the one the padding was measured for.
    layout()->activate();
  }
  QWidget::resizeEvent(event);
}

// Skips an unchanged region, so the flag is not redrawn and the text not reset on every model
// change; with no region the label reads Select region.
void HomePage::showRegion(const std::optional<MacRegion>& region) {
  if (flagRegion_ == region) return;
  flagRegion_ = region;
  // The same flag redraws: a new widget would show only a pass after the
  // layout takes it.
  flag_->setRegion(region);
  country_->setText(region ? QString::fromStdString(region->country())
                           : QStringLiteral("Select region"));
}

// Runs on every model change and once at construction.
void HomePage::refresh() {
  showRegion(model_.selectedRegion());
  control_->setState(model_.tunnel().status(), model_.connecting());
  // A foreground operation holds the control; a background refresh does not,
  // and neither does a connection attempt, which a second click cancels.
  control_->setEnabled(
      !(model_.busy() && !model_.refreshingInBackground() && !model_.connecting()));
  status_->setText(statusSentence(model_));
  // Upload first, then download, in Mbps as the tunnel reports them.
  rates_->setRates(model_.tunnel().uploadMbps(), model_.tunnel().downloadMbps());
  account_->setText(QString::fromStdString(model_.accountLabel()));
}

}  // namespace harbrix
