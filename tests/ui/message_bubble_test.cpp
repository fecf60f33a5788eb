// Message bubbles in a page's column: each row takes the column's width, the
// bubble is as wide as its text up to the row less the free 35, and wraps only
// past that.

#include "ui/message_bubble.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QVBoxLayout>
#include <QtMath>

#include "ui/style.h"
#include "ui_test_support.h"

namespace harbrix {
namespace {

constexpr int kFreeSide = 35;
constexpr int kPadding = 13;

TEST(MessageBubble, TakesTheRowLessItsFreeSideBeforeItWraps) {
  testing::ensureApp();
  struct Case {
    const char* name;
    int page;  // the window's width; the column is 24 narrower on each side
    QString text;
    bool mine;
    int lines;  // 0: more than one
  };
  const QString sentence = QStringLiteral("The app says the tunnel failed to start.");
  const QString answer = QStringLiteral(
      "Thanks. This is what we see on our side: the tunnel starts, then the handshake times out "
      "after twenty seconds.");
  const Case cases[] = {
      {"short, own", 390, sentence, true, 1},
      {"short, the service's", 390, sentence, false, 1},
      {"long, own", 390, answer, true, 0},
      {"long, the service's", 390, answer, false, 0},
      {"two paragraphs", 390, QStringLiteral("Hello\nIt drops"), false, 2},
      {"long in a narrow window", 360, answer, false, 0},
      {"long in a wide window", 700, answer, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget page;
    page.setFixedSize(c.page, 600);
    page.setFont(Style::font(14, FontWeight::regular));
    auto* column = new QVBoxLayout(&page);
    column->setContentsMargins(24, 0, 24, 24);
    auto* row = new MessageBubble(c.text, c.mine);
    column->addWidget(row);
    column->addStretch(1);
    page.show();
    testing::settle(page);

    const int room = c.page - 48 - kFreeSide;
    const QRect bubble = row->bubble()->geometry();
    EXPECT_EQ(row->width(), c.page - 48) << "the row takes the column's width";
    EXPECT_LE(bubble.width(), room);
    EXPECT_EQ(bubble.height(), row->height());
    // The user's own at the trailing edge, the service's at the leading one.
    EXPECT_EQ(c.mine ? bubble.right() : bubble.left(), c.mine ? row->width() - 1 : 0);

    const int lineHeight = QFontMetrics(row->font()).lineSpacing();
    const int lines = qRound(double(bubble.height() - 2 * kPadding) / lineHeight);
    if (c.lines > 0) {
      EXPECT_EQ(lines, c.lines);
      EXPECT_LT(bubble.width(), room) << "as wide as its text";
    } else {
      EXPECT_GT(lines, 1);
      // Wrapped within the room, less at most a word at a line's end.
      EXPECT_GT(bubble.width(), room - 70);
      EXPECT_LE(lines, qCeil(double(QFontMetrics(row->font()).horizontalAdvance(c.text)) /
                             (room - 2 * kPadding - 70)));
    }
  }
}

}  // namespace
}  // namespace harbrix
