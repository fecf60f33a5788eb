#include "ui/root_view_headers.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "ui/root_view_rules.h"
#include "ui/style.h"
#include "ui/symbol_button.h"
#include "ui/symbol_label.h"

namespace harbrix {

namespace {

// Help-desk button: its label's padding and corner radius.
constexpr int kHelpDeskPadding = 8;
constexpr qreal kHelpDeskRadius = 9;
// Unread badge: side, side padding, and how far it reaches past the button's
// top-trailing corner.
constexpr int kBadgeSide = 21;
constexpr int kBadgePadding = 5;
constexpr int kBadgeShift = 7;

// The red capsule with the count in white.
class UnreadBadge : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    const qreal radius = qMin(box.width(), box.height()) / 2;
    QPainterPath capsule;
    capsule.addRoundedRect(box, radius, radius);
    painter.fillPath(capsule, Style::systemRed());
    painter.setPen(Qt::white);
    painter.setFont(font());
    painter.drawText(box, Qt::AlignCenter, text());
  }
};

}  // namespace

HelpDeskButton::HelpDeskButton(QWidget* parent)
    : QAbstractButton(parent),
      label_(new SymbolLabel(QStringLiteral("bubble.left"), QStringLiteral("HELP DESK"), this)) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  label_->setFont(Style::font(15, FontWeight::bold));
  label_->setColour(Style::purple());
  // Clicks on the label are the button's.
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(kHelpDeskPadding, kHelpDeskPadding, kHelpDeskPadding,
                             kHelpDeskPadding);
  layout->addWidget(label_);
}

QSize HelpDeskButton::sizeHint() const {
  return label_->sizeHint() + QSize(2 * kHelpDeskPadding, 2 * kHelpDeskPadding);
}

void HelpDeskButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath box;
  box.addRoundedRect(QRectF(rect()), kHelpDeskRadius, kHelpDeskRadius);
  painter.fillPath(box, Style::helpDeskTint());
  if (isDown()) painter.fillPath(box, QColor(0, 0, 0, 20));
}

HomeHeader::HomeHeader(QWidget* parent)
    : QWidget(parent),
      helpDesk_(new HelpDeskButton(this)),
      menu_(new SymbolButton(QStringLiteral("line.3.horizontal"), 24, FontWeight::semibold,
                             QSize(28, 28), this)),
      badge_(new UnreadBadge(this)) {
  menu_->setAccessibleName(QStringLiteral("Open menu"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(24, 8, 24, 8);
  layout->setSpacing(10);
  layout->addWidget(helpDesk_, 0, Qt::AlignVCenter);
  layout->addStretch(1);
  layout->addWidget(menu_, 0, Qt::AlignVCenter);

  // The badge overlaps the button's corner, so it is laid over the header
  // rather than into its row.
  badge_->setFont(Style::font(11, FontWeight::bold));
  badge_->setAlignment(Qt::AlignCenter);
  badge_->setMinimumSize(kBadgeSide, kBadgeSide);
  badge_->setAttribute(Qt::WA_TransparentForMouseEvents);
  badge_->setContentsMargins(kBadgePadding, 0, kBadgePadding, 0);
  helpDesk_->installEventFilter(this);
  setUnread(0);
}

void HomeHeader::setUnread(std::int64_t unread) {
  helpDesk_->setAccessibleName(root_view::helpDeskAccessibleName(unread));
  const std::optional<QString> text = root_view::unreadBadgeText(unread);
  badge_->setVisible(text.has_value());
  if (!text) return;
  badge_->setText(*text);
  badge_->adjustSize();
  placeBadge();
}

bool HomeHeader::eventFilter(QObject* watched, QEvent* event) {
  if (watched == helpDesk_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
    placeBadge();
  }
  return QWidget::eventFilter(watched, event);
}

void HomeHeader::placeBadge() {
  const QRect button = helpDesk_->geometry();
  const QSize size = badge_->size().expandedTo(QSize(kBadgeSide, kBadgeSide));
  badge_->setGeometry(QRect(
      QPoint(button.right() + 1 + kBadgeShift - size.width(), button.top() - kBadgeShift), size));
  badge_->raise();
}

PageHeader::PageHeader(QWidget* parent)
    : QWidget(parent),
      home_(new SymbolButton(QStringLiteral("house"), 23, FontWeight::regular, QSize(32, 0), this)),
      title_(new QLabel(this)) {
  home_->setAccessibleName(QStringLiteral("Home"));
  title_->setFont(Style::font(21, FontWeight::bold));
  title_->setAlignment(Qt::AlignCenter);
  auto* balance = new QWidget(this);
  balance->setFixedSize(32, 32);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(24, 12, 24, 12);
  layout->addWidget(home_, 0, Qt::AlignVCenter);
  layout->addStretch(1);
  layout->addWidget(title_, 0, Qt::AlignVCenter);
  layout->addStretch(1);
  layout->addWidget(balance, 0, Qt::AlignVCenter);
}

void PageHeader::setTitle(const QString& title) {
  title_->setText(title);
  title_->setAccessibleName(title);
}

}  // namespace harbrix
