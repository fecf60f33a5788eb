/*
 * Builds the window's single view as one vertical column: headers, message line, status line, a
 * stacked main area and a spinner row, with the picker overlay and the dialogs on top. The
 * constructor wires the header buttons to the model and the view state, then connects both
 * objects' changed signals to sync. sync re-reads them and applies the root_view rules to
 * visibility, texts and the current area. sync also tracks the signed-in user id. The destructor
 * deletes the children early because they refer to state_.
 */
#include "ui/mac_root_view.h"

#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/mac_app_model.h"
#include "tasks/task.h"
#include "ui/activity_spinner.h"
#include "ui/help_page.h"
#include "ui/home_page.h"
#include "ui/picker_overlay.h"
#include "ui/recovery_page.h"
#include "ui/root_view_dialogs.h"
#include "ui/root_view_headers.h"
#include "ui/root_view_rules.h"
#include "ui/settings_page.h"
#include "ui/style.h"
#include "ui/symbol_button.h"
#include "ui/welcome_page.h"

namespace harbrix {

namespace {

using root_view::MainArea;
using Page = MacAppModel::Page;

// Side padding of the message and status lines and of the scrolling pages.
constexpr int kSidePadding = 24;
// Space under each one-line row, between its text and whatever follows.
constexpr int kLineBottomPadding = 10;
// Space under the content of each scrolling page.
constexpr int kPageBottomPadding = 24;
// Space between the busy spinner and the bottom edge of the view.
constexpr int kSpinnerBottomPadding = 12;
// Between the items of each scrolling page.
constexpr int kHelpSpacing = 15;
// Settings items sit with no gap; that page is also flush to the sides.
constexpr int kSettingsSpacing = 0;
constexpr int kRecoverySpacing = 20;
constexpr int kWelcomeSpacing = 22;

// A one-line text under the header, in the frame the message line and the
// extension status line share.
QWidget* lineRow(QLabel*& label, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(kSidePadding, 0, kSidePadding, kLineBottomPadding);
  // The label is handed back through the reference, so the caller keeps both the row, whose
  // visibility it toggles, and the label, whose text it sets.
  label = new QLabel(row);
  label->setFont(Style::font(12, FontWeight::regular));
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  layout->addWidget(label);
  return row;
}

}  // namespace

MacRootView::MacRootView(MacAppModel& model, std::optional<QString> picker, QWidget* parent)
    : QWidget(parent), model_(model), state_(std::move(picker)) {
  // White fill, ink text and the purple highlight are set once here. Child widgets inherit this
  // palette and font unless they set their own.
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  palette.setColor(QPalette::Base, Qt::white);
  palette.setColor(QPalette::WindowText, Style::ink());
  palette.setColor(QPalette::Text, Style::ink());
  palette.setColor(QPalette::ButtonText, Style::ink());
  palette.setColor(QPalette::Highlight, Style::purple());
  palette.setColor(QPalette::Link, Style::purple());
  setPalette(palette);
  setFont(Style::font(14, FontWeight::regular));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  homeHeader_ = new HomeHeader(this);
  pageHeader_ = new PageHeader(this);
  layout->addWidget(homeHeader_);
  layout->addWidget(pageHeader_);
  // The task captures only a reference to the model, not this view. Its returned handle is not
  // kept.
  connect(homeHeader_->helpDeskButton(), &QAbstractButton::clicked, this,
          [this] { spawn([&model = model_]() -> Task<> { co_await model.openHelp(); }); });
  connect(homeHeader_->menuButton(), &QAbstractButton::clicked, this,
          [this] { state_.setPicker(QStringLiteral("menu")); });
  connect(pageHeader_->homeButton(), &QAbstractButton::clicked, this,
          [this] { model_.setPage(Page::home); });

  messageLine_ = lineRow(message_, this);
  message_->setAccessibleName(QStringLiteral("Message"));
  // The message line is always in the system red; the status line's colour comes from the rule
  // applied in sync.
  Style::setTextColour(message_, Style::systemRed());
  statusLine_ = lineRow(status_, this);
  status_->setAccessibleName(QStringLiteral("Extension status"));
  layout->addWidget(messageLine_);
  layout->addWidget(statusLine_);

  // The home page fills the area; the others scroll.
  mainArea_ = new QStackedWidget(this);
  // The home page goes into the stack without a scroll area, so it gets exactly the stack's size
  // and can place its server button from that height.
  homeArea_ = new HomePage(model_, state_, mainArea_);
  helpArea_ = scrolling(new HelpPage(model_, state_), false, kHelpSpacing);
  settingsArea_ = scrolling(new SettingsPage(model_, state_), true, kSettingsSpacing);
  recoveryArea_ = scrolling(new RecoveryPage(model_, state_), false, kRecoverySpacing);
  welcomeArea_ = scrolling(new WelcomePage(model_, state_), false, kWelcomeSpacing);
  // The stack takes ownership of each area; sync selects areas by pointer, so the order they are
  // added in does not matter.
  for (QWidget* area : {homeArea_, helpArea_, settingsArea_, recoveryArea_, welcomeArea_}) {
    mainArea_->addWidget(area);
  }
  // Stretch factor 1 gives the main area all the height that the fixed rows leave.
  layout->addWidget(mainArea_, 1);

  spinnerRow_ = new QWidget(this);
  auto* spinnerLayout = new QVBoxLayout(spinnerRow_);
  spinnerLayout->setContentsMargins(0, 0, 0, kSpinnerBottomPadding);
  spinner_ = new ActivitySpinner(spinnerRow_);
  spinner_->setTint(Style::muted());
  spinner_->setAccessibleName(QStringLiteral("Busy"));
  spinnerLayout->addWidget(spinner_, 0, Qt::AlignHCenter);
  layout->addWidget(spinnerRow_);

  // Not added to the layout, so it floats over the rows; resizeEvent and sync size it to the whole
  // view.
  picker_ = new PickerOverlay(model_, state_, this);
  picker_->hide();
  dialogs_ = new RootViewDialogs(model_, state_, this);

  // Seeding user_ from the current session keeps the first sync from treating the existing user as
  // a change and clearing the composer.
  if (const auto& session = model_.session()) user_ = session->user.id;
  connect(&model_, &MacAppModel::changed, this, &MacRootView::sync);
  connect(&state_, &RootViewState::changed, this, &MacRootView::sync);
  // One sync right away, so the view matches the model and state before any change arrives.
  sync();
}

MacRootView::~MacRootView() {
  // The pages and dialogs refer to the view state, a member that goes before
  // the base class deletes its children: they go first, and nothing they
  // report while going reaches this view.
  disconnect(&model_, nullptr, this, nullptr);
  disconnect(&state_, nullptr, this, nullptr);
  delete dialogs_;
  // Only direct children are deleted; Qt deletes their own children with them, so the base
  // destructor finds nothing left.
  qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
}

QWidget* MacRootView::scrolling(QWidget* page, bool flush, int spacing) {
  // The page's own column of items gets the root view's spacing for it.
  if (auto* column = qobject_cast<QBoxLayout*>(page->layout())) column->setSpacing(spacing);
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  const int side = flush ? 0 : kSidePadding;
  layout->setContentsMargins(side, 0, side, kPageBottomPadding);
  layout->setSpacing(0);
  layout->addWidget(page);
  // The trailing stretch keeps a short page at the top instead of spreading its items over the
  // visible height.
  layout->addStretch(1);
  auto* area = new QScrollArea;
  area->setFrameShape(QFrame::NoFrame);
  // The content follows the viewport width, and there is no horizontal bar, so pages wrap to the
  // width and scroll only vertically.
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  area->setWidget(content);
  return area;
}

void MacRootView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The overlay is outside the layout, so it has to be resized by hand to keep covering the whole
  // view.
  picker_->setGeometry(rect());
}

void MacRootView::sync() {
  const std::optional<MacSession>& session = model_.session();
  const bool signedIn = session.has_value();
  const Page page = model_.page();

  // A new, changed or departed user empties the help-desk composer.
  const std::optional<std::int64_t> user =
      session ? std::optional<std::int64_t>(session->user.id) : std::nullopt;
  // Signing in (none to an id), signing out (an id to none) and switching users all count as a
  // change; the same id on every sync does not. Example: user_ 42 and a session for 57 clear the
  // picture and the message, then store 57.
  if (user != user_) {
    user_ = user;
    state_.setSupportPicture(std::nullopt);
    state_.setMessage(QString());
  }

  const bool home = root_view::homeHeaderShown(signedIn, page);
  homeHeader_->setVisible(home);
  pageHeader_->setVisible(!home);
  homeHeader_->setUnread(model_.unread());
  pageHeader_->setTitle(root_view::title(page, signedIn));

  const std::optional<std::string>& error = model_.error();
  messageLine_->setVisible(error.has_value());
  message_->setText(error ? QString::fromStdString(*error) : QString());

  const auto line = root_view::extensionStatusLine(signedIn, page, model_.tunnel().status(),
                                                   model_.installer().state());
  // When the rules give no line, the row is only hidden, and the label keeps its last text and
  // colour.
  statusLine_->setVisible(line.has_value());
  if (line) {
    status_->setText(line->text);
    Style::setTextColour(status_, line->colour);
  }

  // Each MainArea value selects the matching area built in the constructor.
  switch (root_view::mainArea(signedIn, page)) {
    case MainArea::home:
      mainArea_->setCurrentWidget(homeArea_);
      break;
    case MainArea::help:
      mainArea_->setCurrentWidget(helpArea_);
      break;
    case MainArea::settings:
      mainArea_->setCurrentWidget(settingsArea_);
      break;
    case MainArea::recovery:
      mainArea_->setCurrentWidget(recoveryArea_);
      break;
    case MainArea::welcome:
      mainArea_->setCurrentWidget(welcomeArea_);
      break;
  }

  spinnerRow_->setVisible(root_view::busySpinnerShown(
      model_.busy(), model_.refreshingInBackground(), model_.connecting()));

  // While shown, the overlay is resized and raised on every sync, so it stays above its siblings
  // and matches a size that changed while it was hidden.
  const bool overlay = root_view::pickerShown(page, state_.picker());
  if (overlay) {
    picker_->setGeometry(rect());
    picker_->raise();
  }
  picker_->setVisible(overlay);

  // The dialogs sync last, after the view's own parts reflect the same model and state.
  dialogs_->sync();
}

}  // namespace harbrix
