#pragma once
// One help-desk message as a bubble: the user's own in white on purple at the
// trailing edge, the service's in ink on the card colour at the leading edge,
// each leaving at least 35 free on the other side. The text is selectable.
//
// The row takes the page's width; the bubble is as wide as its text on one
// line, and when that does not fit, the text wraps within the row less the 35
// and the bubble is as wide as its longest line.

#include <QLabel>
#include <QString>
#include <QTextDocument>
#include <QWidget>

namespace harbrix {

// Whether a message with this direction is the user's own: every direction
// but exactly "admin".
bool isOwnMessage(const std::string& direction);

class MessageBubble : public QWidget {
  Q_OBJECT

 public:
  MessageBubble(const QString& text, bool mine, QWidget* parent = nullptr);

  bool mine() const { return mine_; }
  QString text() const;
  // The bubble itself, within the row.
  QLabel* bubble() const { return bubble_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The bubble's size in a row `width` wide.
  QSize bubbleSize(int width) const;

  bool mine_;
  QLabel* bubble_;
  // The text laid out as the bubble's label lays it out, to find its lines' widths.
  mutable QTextDocument measure_;
  mutable std::pair<int, QSize> lastSize_{-1, QSize()};
};

}  // namespace harbrix
