/*
 * Builds the rows of the settings list from a few shared helpers: every row takes its labels from
 * makeTitle or makeValue, its margins from makeRowLayout, a spacer from addFlexibleSpace that
 * pushes the value or control to the trailing edge, and draws only the bottom hairline in its
 * paintEvent. SettingsRow is a button whose value label stays hidden until setValue gets a string.
 * ValueRow keeps its value selectable. SwitchRow hosts a SettingsSwitch, which only emits
 * flipRequested when clicked and changes its look only when its owner calls setOn, so the bound
 * setting and the drawing stay in step.
 */
#include "ui/settings_rows.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/accessible_value.h"
#include "ui/style.h"
#include "ui/symbols.h"

namespace harbrix {

namespace {

constexpr int kRowSides = 20;
constexpr int kRowVertical = 16;
// Used both as the layout's spacing and as the spacer's minimum width, so title and value are at
// least this far apart.
constexpr int kRowGap = 8;
// With a 56-high row the strip runs from y 55.5 to 56; antialiasing blends the half pixel at scale
// 1.
constexpr qreal kHairline = 0.5;
constexpr int kSectionSides = 20;
constexpr int kSectionTop = 22;
constexpr int kSectionBottom = 6;
constexpr qreal kSectionTracking = 0.5;
constexpr int kChevronSide = 16;
// The knob's shadow: black at 0.15, blurred by 1, 1 down.
constexpr qreal kKnobShadowOpacity = 0.15;
// Used in paintEvent: the shadow disc sits 1 lower than the knob, and a ring 1 wider on each side
// surrounds it.
constexpr qreal kKnobShadowRadius = 1;
constexpr qreal kKnobShadowOffsetY = 1;

// The label ignores the mouse so a press on the title reaches the SettingsRow button beneath it.
QLabel* makeTitle(const QString& title, QWidget* parent) {
  auto* label = new QLabel(title, parent);
  label->setFont(Style::font(16, FontWeight::medium));
  Style::setTextColour(label, Style::ink());
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

// Word wrap together with stretch 1 in the row layouts lets a long value wrap onto more lines
// instead of widening the row.
QLabel* makeValue(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setFont(Style::font(15, FontWeight::regular));
  Style::setTextColour(label, Style::muted());
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  label->setWordWrap(true);
  label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  return label;
}

// A negative spacing leaves the layout's default spacing in place; SwitchRow passes -1.
QHBoxLayout* makeRowLayout(QWidget* row, int spacing) {
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(kRowSides, kRowVertical, kRowSides, kRowVertical);
  if (spacing >= 0) layout->setSpacing(spacing);
  return layout;
}

// The expanding spacer takes all spare width, so the value or switch sits at the trailing edge.
void addFlexibleSpace(QHBoxLayout* layout) {
  layout->addSpacerItem(new QSpacerItem(kRowGap, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
}

// Paints over whatever the row drew before, along the last kHairline of its height, across the
// full width.
void drawHairline(QWidget* row) {
  QPainter painter(row);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(QRectF(0, row->height() - kHairline, row->width(), kHairline), Style::line());
}

// The "chevron.right" symbol in the muted colour, 16 regular.
class Chevron : public QWidget {
 public:
  // Mouse-transparent for the same reason as the title: clicks on the arrow belong to the row.
  explicit Chevron(QWidget* parent) : QWidget(parent) {
    setFixedSize(kChevronSide, kChevronSide);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    Symbols::draw(painter, QStringLiteral("chevron.right"), rect(), Style::muted(), QFont::Normal);
  }
};

}  // namespace

// The label is the layout's only item, so the padding is all that surrounds it.
PaddedLabel::PaddedLabel(const QString& text, const QMargins& padding, QWidget* parent)
    : QWidget(parent), label_(new QLabel(text, this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(padding);
  layout->addWidget(label_);
}

// The accessible name is upper-cased as well, so it matches the shown text.
PaddedLabel* makeSectionHeader(const QString& title, QWidget* parent) {
  auto* header = new PaddedLabel(
      title.toUpper(), QMargins(kSectionSides, kSectionTop, kSectionSides, kSectionBottom), parent);
  QLabel* label = header->label();
  QFont font = Style::font(13, FontWeight::semibold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, kSectionTracking);
  label->setFont(font);
  Style::setTextColour(label, Style::muted());
  label->setAccessibleName(title.toUpper());
  return header;
}

PaddedLabel* makeNote(const QString& text, const QMargins& padding, QWidget* parent) {
  auto* note = new PaddedLabel(text, padding, parent);
  QLabel* label = note->label();
  label->setFont(Style::font(13, FontWeight::regular));
  Style::setTextColour(label, Style::muted());
  label->setWordWrap(true);
  label->setAccessibleName(text);
  return note;
}

// Tab focus only: a mouse click activates the row without moving keyboard focus to it. The value
// label starts hidden, so a fresh row shows only title and chevron.
SettingsRow::SettingsRow(const QString& title, QWidget* parent)
    : QAbstractButton(parent), title_(makeTitle(title, this)), value_(makeValue(this)) {
  setText(title);
  setAccessibleName(title);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  value_->setAttribute(Qt::WA_TransparentForMouseEvents);
  value_->hide();
  auto* layout = makeRowLayout(this, kRowGap);
  layout->addWidget(title_, 0, Qt::AlignVCenter);
  addFlexibleSpace(layout);
  layout->addWidget(value_, 1, Qt::AlignVCenter);
  layout->addWidget(new Chevron(this), 0, Qt::AlignVCenter);
}

// An empty string still shows the label, which differs from an empty optional: value() then
// returns "" rather than nullopt.
void SettingsRow::setValue(const std::optional<QString>& value) {
  if (value) {
    if (value_->text() != *value) value_->setText(*value);
    value_->show();
  } else {
    value_->hide();
  }
}

// Whether there is a value is read from the label's visibility, the same flag setValue sets.
std::optional<QString> SettingsRow::value() const {
  if (value_->isHidden()) return std::nullopt;
  return value_->text();
}

// A button's own hints ignore its layout; the row is as big as its contents.
QSize SettingsRow::sizeHint() const {
  return layout()->sizeHint();
}
QSize SettingsRow::minimumSizeHint() const {
  return layout()->minimumSize();
}
bool SettingsRow::hasHeightForWidth() const {
  return layout()->hasHeightForWidth();
}
// Includes the margins, so a value that wraps onto two lines makes the row taller by one line.
int SettingsRow::heightForWidth(int width) const {
  return layout()->totalHeightForWidth(width);
}

// No pressed or hover look is drawn; the row paints only its hairline.
void SettingsRow::paintEvent(QPaintEvent*) {
  drawHairline(this);
}

// The value label shares the title as accessible name, so a screen reader names the selectable
// text by its row.
ValueRow::ValueRow(const QString& title, QWidget* parent)
    : QWidget(parent), value_(makeValue(this)) {
  setAccessibleName(title);
  value_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  value_->setAccessibleName(title);
  auto* layout = makeRowLayout(this, kRowGap);
  layout->addWidget(makeTitle(title, this), 0, Qt::AlignVCenter);
  addFlexibleSpace(layout);
  layout->addWidget(value_, 1, Qt::AlignVCenter);
}

void ValueRow::setValue(const QString& value) {
  // Setting the same text again would drop the user's selection.
  if (value_->text() != value) value_->setText(value);
}

QString ValueRow::value() const {
  return value_->text();
}

void ValueRow::paintEvent(QPaintEvent*) {
  drawHairline(this);
}

// Not checkable: a click only emits flipRequested and leaves on_ unchanged. The accessible value
// starts at "Off" to match on_'s default.
SettingsSwitch::SettingsSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleValue(this, QStringLiteral("Off"));
  connect(this, &QAbstractButton::clicked, this, &SettingsSwitch::flipRequested);
}

// The accessible value is written before the early return, so it is set even when the state does
// not change.
void SettingsSwitch::setOn(bool on) {
  setAccessibleValue(this, on ? QStringLiteral("On") : QStringLiteral("Off"));
  if (on_ == on) return;
  on_ = on;
  update();
}

// Travel is 51 − 27 − 2·2 = 20, so the knob is at x 2 when off and x 22 when on; right-to-left
// layout swaps the two ends.
QRectF SettingsSwitch::knobRect() const {
  const qreal travel = kWidth - kKnob - 2 * kKnobPadding;
  const bool atRight = on_ != isRightToLeft();
  return QRectF(kKnobPadding + (atRight ? travel : 0), kKnobPadding, kKnob, kKnob);
}

// Matches the fixed size policy; the row's layout never stretches the switch.
QSize SettingsSwitch::sizeHint() const {
  return QSize(kWidth, kHeight);
}

void SettingsSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(on_ ? Style::green() : Style::line());
  // A corner radius of half the height, 15.5, makes both ends full semicircles.
  painter.drawRoundedRect(QRectF(0, 0, kWidth, kHeight), kHeight / 2.0, kHeight / 2.0);

  const QRectF knob = knobRect();
  // A soft ring around the shifted disc stands in for the blur.
  const QRectF shadow = knob.translated(0, kKnobShadowOffsetY);
  // The ring's alpha is qRound(255 × 0.15 / 2) = 19, the disc's qRound(38.25) = 38, so the shadow
  // fades toward its edge.
  QColor edge(0, 0, 0, qRound(255 * kKnobShadowOpacity / 2));
  painter.setBrush(edge);
  painter.drawEllipse(shadow.adjusted(-kKnobShadowRadius, -kKnobShadowRadius, kKnobShadowRadius,
                                      kKnobShadowRadius));
  painter.setBrush(QColor(0, 0, 0, qRound(255 * kKnobShadowOpacity)));
  painter.drawEllipse(shadow);
  painter.setBrush(Qt::white);
  painter.drawEllipse(knob);
}

// A -1 spacing keeps the layout's default gap between title, spacer and switch.
SwitchRow::SwitchRow(const QString& title, QWidget* parent)
    : QWidget(parent), switch_(new SettingsSwitch(this)) {
  setAccessibleName(title);
  switch_->setAccessibleName(title);
  auto* layout = makeRowLayout(this, -1);
  layout->addWidget(makeTitle(title, this), 0, Qt::AlignVCenter);
  addFlexibleSpace(layout);
  layout->addWidget(switch_, 0, Qt::AlignVCenter);
}

void SwitchRow::paintEvent(QPaintEvent*) {
  drawHairline(this);
}

}  // namespace harbrix
