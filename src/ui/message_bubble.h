#pragma once
// One help-desk message as a bubble: the user's own in white on purple at the
// trailing edge, the service's in ink on the card colour at the leading edge,
// each leaving at least 35 free on the other side. The text is selectable.

#include <QLabel>
#include <QString>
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

 private:
  bool mine_;
  QLabel* bubble_;
};

}  // namespace harbrix
