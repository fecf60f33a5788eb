/*
 * Dims its parent's whole area and shows over it either a menu card (account header, Settings,
 * Help) or a bottom sheet listing servers, protocols or DNS resolvers, as picker_lists.cpp
 * decides. refresh runs on every changed signal of the model and the root view's state: it opens
 * or closes the overlay, switches between card and sheet, has fillSheet rebuild the sheet's rows
 * only when their choices differ, places the content and sets the focus. Choosing a row, clicking
 * the dimmed area or pressing Escape calls closePicker, which clears the page and picker that keep
 * the overlay open. The overlay filters its parent's resizes to keep covering it, and its rows'
 * key presses to keep arrow and Tab moves among the rows.
 */
#include "ui/picker_overlay.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "app/mac_app_model.h"
#include "tasks/task.h"
#include "ui/country_flag.h"
#include "ui/fitting_label.h"
#include "ui/plain_button.h"
#include "ui/root_view_state.h"
#include "ui/style.h"
#include "ui/symbol_icon.h"
#include "ui/top_rounded_shape.h"

namespace harbrix {

namespace {

using Page = MacAppModel::Page;

// Alpha of the black fill over the view behind: lighter under the menu card than under a sheet.
constexpr qreal kMenuDimming = 0.25;
constexpr qreal kSheetDimming = 0.3;

// The menu card.
constexpr int kCardWidest = 260;
constexpr int kCardSideMargin = 16;
// The card sits 64 below the overlay's top and 16 in from its right edge, at most 260 wide; see
// placeContent.
constexpr int kCardTop = 64;
constexpr qreal kCardRadius = 16;
constexpr qreal kCardShadowOpacity = 0.18;
constexpr qreal kCardShadowRadius = 16;
constexpr qreal kCardShadowDrop = 6;
constexpr int kCardHeaderPadding = 18;
constexpr int kCardHeaderSpacing = 12;
constexpr int kMenuSymbolSide = 18;
constexpr int kMenuSymbolFrame = 22;
constexpr int kMenuRowSpacing = 14;
constexpr int kMenuRowVertical = 14;
constexpr int kMenuRowSides = 18;

// The sheet.
constexpr qreal kSheetRadius = 22;
constexpr int kSheetTop = 10;
constexpr int kSheetSides = 16;
constexpr int kSheetBottom = 16;
constexpr int kSheetSpacing = 8;
constexpr int kHandleWidth = 40;
constexpr int kHandleHeight = 4;
constexpr int kHandleGap = 2;
constexpr int kTitleSides = 4;
// The list may take at most 65% of the overlay's height; beyond that it scrolls.
constexpr qreal kListShareOfHeight = 0.65;
constexpr int kListBottom = 8;
constexpr int kEmptyPadding = 24;

// A row of a sheet: 14 above and below one line of the title, or of the
// title and subtitle.
constexpr int kOneLineRow = 48;
// These row heights must equal those pickerHeight in picker_lists.cpp sums, or the list's height
// would not match its rows.
constexpr int kTwoLineRow = 64;
constexpr int kRowSides = 8;
constexpr int kRowSpacing = 12;
constexpr int kRowTextSpacing = 2;
constexpr qreal kRowFlagWidth = 32;
// The 32-wide flag is centred in a 40-wide frame, so every server row's title starts at the same
// place.
constexpr int kRowFlagFrame = 40;
constexpr int kCheckmarkSide = 18;

// The card: white, rounded all round.
class MenuCard : public QWidget {
 public:
  explicit MenuCard(QWidget* parent) : QWidget(parent) {
    // A click on the card is the card's, not the dimmed area's.
    setAttribute(Qt::WA_NoMousePropagation);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(rect()), kCardRadius, kCardRadius);
  }
};

// The sheet: white, with only its two top corners rounded.
class Sheet : public QWidget {
 public:
  explicit Sheet(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_NoMousePropagation); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(TopRoundedShape{kSheetRadius}.path(QRectF(rect())), Qt::white);
  }
};

// The sheet's grab handle: a capsule in the line colour.
class Handle : public QWidget {
 public:
  explicit Handle(QWidget* parent) : QWidget(parent) {
    // The widget is 2 taller than the capsule, which paintEvent draws at its top, leaving a gap
    // below it.
    setFixedSize(kHandleWidth, kHandleHeight + kHandleGap);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Style::line());
    // A radius of half the height rounds each end into a half circle.
    const qreal radius = kHandleHeight / 2.0;
    painter.drawRoundedRect(QRectF(0, 0, kHandleWidth, kHandleHeight), radius, radius);
  }
};

QWidget* divider(QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setFixedHeight(1);
  // Auto-fill makes the widget paint its Window colour, set to the line colour below, as a 1-high
  // line.
  line->setAutoFillBackground(true);
  QPalette palette = line->palette();
  palette.setColor(QPalette::Window, Style::line());
  line->setPalette(palette);
  return line;
}

// A flat button holding a symbol in a 22-wide frame and a label, pushed to the leading side by the
// stretch; the caller connects its click.
PlainButton* menuRow(const QString& title, const QString& icon, QWidget* parent) {
  auto* row = new PlainButton(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(kMenuRowSides, kMenuRowVertical, kMenuRowSides, kMenuRowVertical);
  layout->setSpacing(kMenuRowSpacing);
  auto* symbol = new SymbolIcon(icon, kMenuSymbolSide, Style::ink(), QFont::Normal, row);
  symbol->setFixedWidth(kMenuSymbolFrame);
  layout->addWidget(symbol, 0, Qt::AlignVCenter);
  auto* label = new QLabel(title, row);
  label->setFont(Style::font(16, FontWeight::medium));
  layout->addWidget(label, 0, Qt::AlignVCenter);
  layout->addStretch(1);
  row->setAccessibleName(title);
  return row;
}

}  // namespace

// The card and the sheet are built once here and only shown, hidden and placed later; refresh
// needs them, so it runs last.
PickerOverlay::PickerOverlay(MacAppModel& model, RootViewState& state, QWidget* parent)
    : QWidget(parent), model_(model), state_(state) {
  setFocusPolicy(Qt::ClickFocus);
  buildCard();
  buildSheet();
  if (parent != nullptr) {
    // Filtering the parent lets the overlay follow its resizes; without a parent it keeps whatever
    // geometry it is given.
    parent->installEventFilter(this);
    setGeometry(parent->rect());
  }
  hide();
  connect(&model_, &MacAppModel::changed, this, &PickerOverlay::refresh);
  connect(&state_, &RootViewState::changed, this, &PickerOverlay::refresh);
  // Shows the overlay at once when the model and state already ask for a picker.
  refresh();
}

bool PickerOverlay::isOpen(const MacAppModel& model, const RootViewState& state) {
  // The regions page opens the server sheet even without a picker; any picker text opens the
  // overlay, as the menu or a sheet.
  return model.page() == Page::regions || state.picker().has_value();
}

bool PickerOverlay::showsMenu() const {
  return state_.picker() == QStringLiteral("menu");
}

void PickerOverlay::closePicker() {
  // Both are cleared because isOpen stays true while either one holds.
  if (model_.page() == Page::regions) model_.setPage(Page::home);
  state_.setPicker(std::nullopt);
}

QString PickerOverlay::pickerTitle() const {
  return harbrix::pickerTitle(pickerList(model_, state_));
}

int PickerOverlay::pickerHeight() const {
  return harbrix::pickerHeight(pickerList(model_, state_), model_.regions());
}

QColor PickerOverlay::dimming() const {
  QColor black(Qt::black);
  black.setAlphaF(showsMenu() ? kMenuDimming : kSheetDimming);
  return black;
}

QList<PlainButton*> PickerOverlay::rows() const {
  if (!open_) return {};
  // Empty while closed, so keyboard moves then do nothing.
  return menu_ ? menuRows_ : sheetRows_;
}

void PickerOverlay::buildCard() {
  card_ = new MenuCard(this);
  auto* shadow = new QGraphicsDropShadowEffect(card_);
  QColor shade(Qt::black);
  shade.setAlphaF(kCardShadowOpacity);
  shadow->setColor(shade);
  shadow->setBlurRadius(kCardShadowRadius);
  shadow->setOffset(0, kCardShadowDrop);
  card_->setGraphicsEffect(shadow);

  auto* stack = new QVBoxLayout(card_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  auto* header = new QWidget(card_);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(kCardHeaderPadding, kCardHeaderPadding, kCardHeaderPadding,
                                kCardHeaderPadding);
  headerRow->setSpacing(kCardHeaderSpacing);
  headerRow->addWidget(new SymbolIcon(QStringLiteral("person.crop.circle"), kMenuSymbolFrame,
                                      Style::purple(), QFont::Normal, header),
                       0, Qt::AlignVCenter);
  account_ = new FittingLabel(QString(), header);
  account_->setFont(Style::font(16, FontWeight::bold));
  headerRow->addWidget(account_, 1, Qt::AlignVCenter);
  stack->addWidget(header);

  stack->addWidget(divider(card_));
  PlainButton* settings = menuRow(QStringLiteral("Settings"), QStringLiteral("gearshape"), card_);
  // closePicker comes first so its switch to home, when the page was regions, cannot override the
  // settings page set after it.
  connect(settings, &QAbstractButton::clicked, this, [this] {
    closePicker();
    model_.setPage(Page::settings);
  });
  stack->addWidget(settings);
  stack->addWidget(divider(card_));
  PlainButton* help = menuRow(QStringLiteral("Help"), QStringLiteral("questionmark.circle"), card_);
  connect(help, &QAbstractButton::clicked, this, [this] {
    closePicker();
    // The task captures only the model, by reference, not the overlay.
    spawn([&model = model_]() -> Task<> { co_await model.openHelp(); });
  });
  stack->addWidget(help);
  menuRows_ = {settings, help};
  // Rows get the overlay's filter so Up, Down, Tab, Backtab and Escape pressed on them reach
  // eventFilter.
  for (PlainButton* row : menuRows_) row->installEventFilter(this);
  card_->hide();
}

void PickerOverlay::buildSheet() {
  sheet_ = new Sheet(this);
  auto* stack = new QVBoxLayout(sheet_);
  stack->setContentsMargins(kSheetSides, kSheetTop, kSheetSides, kSheetBottom);
  stack->setSpacing(kSheetSpacing);
  stack->addWidget(new Handle(sheet_), 0, Qt::AlignHCenter);

  title_ = new QLabel(sheet_);
  title_->setFont(Style::font(18, FontWeight::semibold));
  title_->setContentsMargins(kTitleSides, 0, kTitleSides, 0);
  stack->addWidget(title_);

  list_ = new QScrollArea(sheet_);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setWidgetResizable(true);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The scroll area takes no focus, so the keyboard moves only between rows.
  list_->setFocusPolicy(Qt::NoFocus);
  auto* content = new QWidget(list_);
  // Under the scroll area's viewport the rows would otherwise draw their
  // texts in the input field's text colour.
  content->setBackgroundRole(QPalette::Window);
  content->setForegroundRole(QPalette::WindowText);
  content->setAutoFillBackground(true);
  QPalette white = content->palette();
  white.setColor(QPalette::Window, Qt::white);
  content->setPalette(white);
  list_->viewport()->setPalette(white);
  listStack_ = new QVBoxLayout(content);
  listStack_->setContentsMargins(0, 0, 0, kListBottom);
  listStack_->setSpacing(0);
  // Shown by fillSheet only for an empty server list.
  empty_ = new QLabel(QStringLiteral("Nothing here yet."), content);
  empty_->setContentsMargins(kEmptyPadding, kEmptyPadding, kEmptyPadding, kEmptyPadding);
  empty_->setAlignment(Qt::AlignCenter);
  Style::setTextColour(empty_, Style::muted());
  empty_->hide();
  listStack_->addWidget(empty_);
  // The stretch below the empty label keeps the rows at the top when the list is taller than they
  // are; rows are inserted above it.
  listStack_->addStretch(1);
  list_->setWidget(content);
  stack->addWidget(list_);
  sheet_->hide();
}

void PickerOverlay::refresh() {
  const bool open = isOpen(model_, state_);
  const bool menu = showsMenu();
  if (!open) {
    if (open_) {
      // The rows go when the overlay closes; a row's own click handler may be
      // the one closing it, so they are deleted later, not now.
      for (PlainButton* row : sheetRows_) row->deleteLater();
      sheetRows_.clear();
      // Forgetting the shown list makes the next opening rebuild its rows even if the choices are
      // unchanged.
      shownList_.reset();
      shownChoices_.clear();
      open_ = false;
      hide();
      // The keyboard goes back to where it was before the overlay opened.
      if (returnFocus_ && returnFocus_->isVisible()) returnFocus_->setFocus(Qt::OtherFocusReason);
      returnFocus_.clear();
    }
    return;
  }
  // The focus is remembered only when opening, and only when it lies outside the overlay, so the
  // focus given back on closing is the view's own.
  if (!open_ && window() != nullptr && window()->focusWidget() != nullptr &&
      !isAncestorOf(window()->focusWidget())) {
    returnFocus_ = window()->focusWidget();
  }
  // Only a first opening or a switch between menu and sheet moves the focus; a model change while
  // open leaves it where the user put it.
  const bool opening = !open_ || menu != menu_;
  open_ = true;
  menu_ = menu;
  // Both texts are set on every refresh, whichever part is shown, so neither shows a stale label
  // when it appears.
  account_->setText(QString::fromStdString(model_.accountLabel()));
  title_->setText(pickerTitle());
  if (!menu) fillSheet();
  card_->setVisible(menu);
  sheet_->setVisible(!menu);
  // Placed before show so the first frame already has its geometry.
  placeContent();
  // show and raise only on first appearance, putting the overlay above siblings added before it.
  if (isHidden()) {
    show();
    raise();
  }
  update();
  if (opening) focusInitialRow();
}

void PickerOverlay::fillSheet() {
  const PickerList list = pickerList(model_, state_);
  std::vector<PickerChoice> choices = pickerChoices(list, model_);
  // An unchanged list with unchanged choices returns early, so a changed signal that alters
  // nothing here does not rebuild rows or move the focus.
  if (shownList_ == list && shownChoices_ == choices) return;

  // -1 when the focus is not on a sheet row.
  const int focused = sheetRows_.indexOf(qobject_cast<PlainButton*>(focusWidget()));
  for (PlainButton* row : sheetRows_) {
    // A row's click handler changes the model and the picker; should that rebuild the sheet, the
    // clicked row is still running, so rows are hidden at once but deleted later.
    row->hide();
    row->deleteLater();
  }
  sheetRows_.clear();
  int index = 0;
  for (const PickerChoice& choice : choices) {
    PlainButton* row = makeRow(choice, list);
    // Inserting at 0, 1, 2 and on keeps the rows above the empty label and the stretch.
    listStack_->insertWidget(index++, row);
    sheetRows_.push_back(row);
  }
  empty_->setVisible(list == PickerList::servers && choices.empty());
  // Read before shownList_ is updated: it tells a refreshed list from a newly opened one.
  const bool sameList = shownList_ == list;
  shownList_ = list;
  shownChoices_ = std::move(choices);
  // A list that changed under the user keeps the focus on the same place.
  if (sameList && focused >= 0 && !sheetRows_.isEmpty()) {
    // Example: focus on row 5 when the list shrinks to 3 rows goes to row 2.
    sheetRows_[std::min<int>(focused, sheetRows_.size() - 1)]->setFocus(Qt::OtherFocusReason);
  } else if (!sameList && open_ && isVisible()) {
    focusInitialRow();
  }
}

PlainButton* PickerOverlay::makeRow(const PickerChoice& choice, PickerList list) {
  // Parented to the scroll area's content widget, which listStack_ lays out.
  auto* row = new PlainButton(list_->widget());
  // The rows are as high as the list's height assumes, whatever the fonts'
  // line heights: the texts are centred in them.
  row->setFixedHeight(choice.subtitle ? kTwoLineRow : kOneLineRow);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(kRowSides, 0, kRowSides, 0);
  layout->setSpacing(kRowSpacing);
  if (list == PickerList::servers) {
    std::optional<MacRegion> region;
    for (const MacRegion& server : model_.regions()) {
      // Looked up by id for the flag; with no match region stays none, and with duplicate ids the
      // last match is used.
      if (server.id == choice.server) region = server;
    }
    auto* frame = new QWidget(row);
    frame->setFixedWidth(kRowFlagFrame);
    auto* centre = new QHBoxLayout(frame);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->addWidget(new CountryFlag(region, kRowFlagWidth, frame), 0, Qt::AlignCenter);
    layout->addWidget(frame, 0, Qt::AlignVCenter);
  }
  auto* texts = new QVBoxLayout;
  texts->setSpacing(kRowTextSpacing);
  auto* title = new QLabel(choice.title, row);
  title->setFont(Style::font(16, FontWeight::medium));
  texts->addWidget(title);
  if (choice.subtitle) {
    auto* subtitle = new QLabel(*choice.subtitle, row);
    subtitle->setFont(Style::font(13, FontWeight::regular));
    Style::setTextColour(subtitle, Style::muted());
    texts->addWidget(subtitle);
  }
  layout->addLayout(texts, 0);
  // The text block is centred vertically in the row's fixed height.
  layout->setAlignment(texts, Qt::AlignVCenter);
  layout->addStretch(1);
  if (choice.selected) {
    layout->addWidget(new SymbolIcon(QStringLiteral("checkmark"), kCheckmarkSide, Style::purple(),
                                     QFont::Bold, row),
                      0, Qt::AlignVCenter);
    row->setAccessibleDescription(QStringLiteral("Selected"));
  }
  row->setAccessibleName(choice.subtitle ? choice.title + QStringLiteral(", ") + *choice.subtitle
                                         : choice.title);
  row->installEventFilter(this);
  // The choice is captured by value: the vector it came from is moved into shownChoices_ and
  // replaced on the next rebuild.
  connect(row, &QAbstractButton::clicked, this, [this, choice, list] { choose(choice, list); });
  return row;
}

void PickerOverlay::choose(const PickerChoice& choice, PickerList list) {
  switch (list) {
    case PickerList::servers: {
      // The list closes before the model works, so the page is home again
      // when the choice is stored.
      closePicker();
      const std::int64_t id = choice.server;
      // The id is copied into the task, and the early return skips the closePicker below.
      spawn([&model = model_, id]() -> Task<> { co_await model.chooseRegion(id); });
      return;
    }
    case PickerList::protocols: {
      // The current settings are copied, one field changed and the whole written back, so the
      // other fields keep their values.
      ConnectionSettings settings = model_.settings();
      settings.transport = choice.transport;
      model_.setSettings(settings);
      break;
    }
    case PickerList::resolvers: {
      ConnectionSettings settings = model_.settings();
      settings.dns = choice.dns;
      model_.setSettings(settings);
      break;
    }
  }
  closePicker();
}

void PickerOverlay::placeContent() {
  const int width = this->width();
  const int height = this->height();
  if (menu_) {
    // Example: a 250-wide overlay gives a 218-wide card, a 400-wide one 260.
    const int cardWidth = std::min(width - 2 * kCardSideMargin, kCardWidest);
    // Activating the layout first makes its height reflect the account text just set.
    card_->layout()->activate();
    // When the layout reports no height for the width, the card's size hint is used instead.
    const int cardHeight = card_->layout()->totalHeightForWidth(cardWidth) > 0
                               ? card_->layout()->totalHeightForWidth(cardWidth)
                               : card_->sizeHint().height();
    card_->setGeometry(width - kCardSideMargin - cardWidth, kCardTop, cardWidth, cardHeight);
    return;
  }
  // Example: in a 500-high overlay the protocols keep their 152, while a 380 server list is cut to
  // 325 and scrolls.
  list_->setFixedHeight(qRound(std::min(kListShareOfHeight * height, qreal(pickerHeight()))));
  sheet_->layout()->activate();
  // The sheet is as tall as its layout wants, capped at the overlay's height, anchored to the
  // bottom and full width.
  const int sheetHeight = std::min(sheet_->sizeHint().height(), height);
  sheet_->setGeometry(0, height - sheetHeight, width, sheetHeight);
}

void PickerOverlay::focusInitialRow() {
  // The sheet starts on its last selected row, the menu and a sheet with none selected on the
  // first row; with no rows the overlay itself takes the focus so keyPressEvent still gets Escape.
  const QList<PlainButton*> open = rows();
  PlainButton* target = open.isEmpty() ? nullptr : open.front();
  if (!menu_) {
    // The loop stays within both the choices and the rows.
    for (std::size_t i = 0; i < shownChoices_.size() && i < std::size_t(open.size()); ++i) {
      if (shownChoices_[i].selected) target = open[int(i)];
    }
  }
  if (target == nullptr) {
    setFocus(Qt::OtherFocusReason);
    return;
  }
  target->setFocus(Qt::OtherFocusReason);
  // Zero margins scroll just enough to bring the row into view.
  if (!menu_) list_->ensureWidgetVisible(target, 0, 0);
}

void PickerOverlay::moveFocus(int step) {
  const QList<PlainButton*> open = rows();
  if (open.isEmpty()) return;
  const int current = open.indexOf(qobject_cast<PlainButton*>(focusWidget()));
  // With no row focused, a forward step goes to the first row and a backward one to the last;
  // otherwise the step is clamped, not wrapped: Down on the last of 3 rows stays on it.
  const int next = current < 0 ? (step > 0 ? 0 : open.size() - 1)
                               : std::clamp<int>(current + step, 0, open.size() - 1);
  open[next]->setFocus(Qt::TabFocusReason);
  if (!menu_) list_->ensureWidgetVisible(open[next], 0, 0);
}

bool PickerOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parent() && event->type() == QEvent::Resize) {
    // Returning false lets the parent handle its own resize too.
    setGeometry(parentWidget()->rect());
    return false;
  }
  // Navigation and Escape keys on a watched object are consumed here; other keys and events go on
  // to the base filter.
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    switch (key->key()) {
      // Tab stays among the rows: the view behind is not for the keyboard
      // while it is dimmed.
      case Qt::Key_Up:
      case Qt::Key_Backtab:
        moveFocus(-1);
        return true;
      case Qt::Key_Down:
      case Qt::Key_Tab:
        moveFocus(1);
        return true;
      case Qt::Key_Escape:
        closePicker();
        return true;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void PickerOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The card and the sheet are children, so they paint over this dimming.
  painter.fillRect(rect(), dimming());
}

void PickerOverlay::mousePressEvent(QMouseEvent* event) {
  // Only the dimmed area gets here: the card and the sheet keep their clicks.
  event->accept();
  closePicker();
}

// Handles the same keys as eventFilter when the overlay itself has the focus, as when there are no
// rows.
void PickerOverlay::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
      closePicker();
      return;
    case Qt::Key_Up:
    case Qt::Key_Backtab:
      moveFocus(-1);
      return;
    case Qt::Key_Down:
    case Qt::Key_Tab:
      moveFocus(1);
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

void PickerOverlay::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A closed overlay has its content hidden, so only an open one is re-placed.
  if (open_) placeContent();
}

}  // namespace harbrix
