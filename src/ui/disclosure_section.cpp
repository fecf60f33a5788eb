/*
 * Builds a header button holding a chevron and the title above the given content, and ties the
 * header's checked state to whether the content shows. Clicking the header toggles it, and toggled
 * calls setExpanded, which updates the state, the chevron and the content's visibility.
 */
#include "ui/disclosure_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/plain_button.h"
#include "ui/style.h"
#include "ui/symbol_icon.h"

namespace harbrix {

namespace {

constexpr int kChevronSide = 12;
constexpr int kHeaderSpacing = 6;
constexpr int kHeaderPadding = 4;

}  // namespace

DisclosureSection::DisclosureSection(const QString& title, QWidget* content, QWidget* parent)
    : QWidget(parent),
      header_(new PlainButton(this)),
      chevron_(new SymbolIcon(QStringLiteral("chevron.right"), kChevronSide, Style::purple(),
                              QFont::Bold, header_)),
      content_(content) {
  auto* row = new QHBoxLayout(header_);
  row->setContentsMargins(0, kHeaderPadding, 0, kHeaderPadding);
  row->setSpacing(kHeaderSpacing);
  auto* label = new QLabel(title, header_);
  label->setFont(Style::font(12, FontWeight::medium));
  row->addWidget(chevron_, 0, Qt::AlignVCenter);
  row->addWidget(label, 0, Qt::AlignVCenter);
  row->addStretch(1);
  header_->setAccessibleName(title);
  // Being checkable is what makes each click toggle the header and reach setExpanded.
  header_->setCheckable(true);

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  stack->addWidget(header_);
  // The section takes ownership of the content, whatever its parent was.
  content_->setParent(this);
  stack->addWidget(content_);
  // Hidden to match the collapsed start.
  content_->hide();
  connect(header_, &QAbstractButton::toggled, this, &DisclosureSection::setExpanded);
}

void DisclosureSection::setExpanded(bool expanded) {
  expanded_ = expanded;
  // Called directly, this emits toggled once and re-enters with the same value; setChecked on an
  // unchanged value emits nothing, so it goes no deeper.
  header_->setChecked(expanded);
  chevron_->setSymbol(expanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"));
  content_->setVisible(expanded);
}

}  // namespace harbrix
