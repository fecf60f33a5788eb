#include "ui/disclosure_section.h"

#include <QPainter>
#include <QVBoxLayout>

#include "ui/accessible_value.h"
#include "ui/style.h"
#include "ui/symbols.h"

namespace harbrix {

namespace {

constexpr int kTitleSize = 12;
constexpr int kChevronGap = 6;

// The title row: a chevron that points right when collapsed and down when
// expanded, then the title.
class DisclosureButton : public QAbstractButton {
 public:
  DisclosureButton(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setFont(Style::font(kTitleSize, FontWeight::medium));
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(title);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }

  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    const int side = metrics.height();
    return QSize(side + kChevronGap + metrics.horizontalAdvance(text()), side);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics metrics(font());
    const int side = metrics.height();
    Symbols::draw(painter,
                  isChecked() ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"),
                  QRectF(0, 0, side, side).adjusted(3, 3, -3, -3), Style::purple(), QFont::Medium);
    painter.setFont(font());
    painter.setPen(Style::ink());
    painter.drawText(QRect(side + kChevronGap, 0, width() - side - kChevronGap, height()),
                     Qt::AlignVCenter | Qt::AlignLeft, text());
  }
};

}  // namespace

DisclosureSection::DisclosureSection(const QString& title, QWidget* content, QWidget* parent)
    : QWidget(parent), toggle_(new DisclosureButton(title, this)), content_(content) {
  setAccessibleName(title);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  stack->addWidget(toggle_);
  content_->setParent(this);
  stack->addWidget(content_);
  connect(toggle_, &QAbstractButton::toggled, this, [this](bool on) { setExpanded(on); });
  setExpanded(false);
}

void DisclosureSection::setExpanded(bool expanded) {
  expanded_ = expanded;
  if (toggle_->isChecked() != expanded) toggle_->setChecked(expanded);
  content_->setVisible(expanded);
  setAccessibleValue(toggle_, expanded ? QStringLiteral("Expanded") : QStringLiteral("Collapsed"));
}

}  // namespace harbrix
