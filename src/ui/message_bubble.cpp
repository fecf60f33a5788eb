#include "ui/message_bubble.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QTextOption>
#include <QtMath>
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
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // As the label lays out a selectable text: no margin, wrapped at words.
  measure_.setDocumentMargin(0);
  measure_.setDefaultFont(font());
  QTextOption option = measure_.defaultTextOption();
  option.setWrapMode(QTextOption::WordWrap);
  measure_.setDefaultTextOption(option);
  measure_.setPlainText(text);
}

QSize MessageBubble::bubbleSize(int width) const {
  if (lastSize_.first == width) return lastSize_.second;
  const int room = qMax(2 * kPadding + 1, width - kFreeSide);
  const int textRoom = room - 2 * kPadding;
  measure_.setTextWidth(textRoom);
  int bubbleWidth = qMin(room, qCeil(measure_.idealWidth()) + 2 * kPadding);
  // Should the label break a line where the measure did not, the bubble takes
  // the whole room rather than an extra line.
  if (bubble_->heightForWidth(bubbleWidth) > bubble_->heightForWidth(room)) bubbleWidth = room;
  const QSize size(bubbleWidth, bubble_->heightForWidth(bubbleWidth));
  lastSize_ = {width, size};
  return size;
}

QSize MessageBubble::sizeHint() const {
  const QSize bubble = bubbleSize(QWIDGETSIZE_MAX / 2);
  return QSize(bubble.width() + kFreeSide, bubble.height());
}

QSize MessageBubble::minimumSizeHint() const {
  // As a wrapped label's: its longest word wide and its unwrapped text high;
  // the height at a width comes from heightForWidth.
  return QSize(bubble_->minimumSizeHint().width() + kFreeSide, sizeHint().height());
}

int MessageBubble::heightForWidth(int width) const {
  return bubbleSize(width).height();
}

void MessageBubble::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    // The label takes the row's font: measure with it too.
    measure_.setDefaultFont(font());
    lastSize_ = {-1, QSize()};
    updateGeometry();
  }
}

void MessageBubble::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const QSize bubble = bubbleSize(width());
  // The user's own at the trailing edge, the service's at the leading one.
  const QRect place(QPoint(mine_ ? width() - bubble.width() : 0, 0), bubble);
  bubble_->setGeometry(QStyle::visualRect(layoutDirection(), rect(), place));
}

QString MessageBubble::text() const {
  return bubble_->text();
}

}  // namespace harbrix
