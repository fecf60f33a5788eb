#include "ui/message_bubble.h"

#include <QHBoxLayout>
#include <QPainter>
#include <string>

#include "ui/style.h"

namespace harbrix {

namespace {

constexpr int kPadding = 13;
constexpr qreal kRadius = 14;
constexpr int kFreeSide = 35;

class BubbleLabel : public QLabel {
 public:
  BubbleLabel(const QString& text, const QColor& fill, const QColor& ink, QWidget* parent)
      : QLabel(text, parent), fill_(fill) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, ink);
    palette.setColor(QPalette::Text, ink);
    setPalette(palette);
    setAccessibleName(text);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    {
      QPainter painter(this);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(Qt::NoPen);
      painter.setBrush(fill_);
      painter.drawRoundedRect(QRectF(rect()), kRadius, kRadius);
    }
    QLabel::paintEvent(event);
  }

 private:
  QColor fill_;
};

}  // namespace

bool isOwnMessage(const std::string& direction) {
  return direction != "admin";
}

MessageBubble::MessageBubble(const QString& text, bool mine, QWidget* parent)
    : QWidget(parent),
      mine_(mine),
      bubble_(new BubbleLabel(text, mine ? Style::purple() : Style::card(),
                              mine ? QColor(Qt::white) : Style::ink(), this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* free = new QSpacerItem(kFreeSide, 0, QSizePolicy::Expanding, QSizePolicy::Minimum);
  if (mine) {
    row->addSpacerItem(free);
    row->addWidget(bubble_);
  } else {
    row->addWidget(bubble_);
    row->addSpacerItem(free);
  }
}

QString MessageBubble::text() const {
  return bubble_->text();
}

}  // namespace harbrix
