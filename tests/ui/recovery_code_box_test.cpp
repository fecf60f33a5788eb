// The recovery code's box: a code that does not fit one line breaks into
// even lines, copying gives the code exactly, and no caret is drawn.

#include "ui/recovery_code_box.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QtMath>

#include "ui_test_support.h"

namespace harbrix {
namespace {

// The sheet's box: 350 less 28 on each side.
constexpr int kBoxWidth = 294;

std::vector<int> lineLengths(const RecoveryCodeBox& box) {
  std::vector<int> lengths;
  for (QTextBlock block = box.document()->begin(); block.isValid(); block = block.next()) {
    QTextLayout* layout = block.layout();
    for (int i = 0; i < layout->lineCount(); ++i) lengths.push_back(layout->lineAt(i).textLength());
  }
  return lengths;
}

TEST(RecoveryCodeBox, LineLengthSpreadsACodeEvenly) {
  struct Case {
    int length;
    int fitting;
    int perLine;
  };
  const Case cases[] = {
      {24, 31, 24}, {31, 31, 31}, {32, 31, 16},  {33, 31, 17},  {62, 31, 31},
      {63, 31, 21}, {64, 31, 22}, {128, 31, 26}, {128, 10, 10}, {0, 31, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RecoveryCodeBox::lineLength(c.length, c.fitting), c.perLine)
        << c.length << " in " << c.fitting;
  }
}

TEST(RecoveryCodeBox, BreaksACodeIntoEvenLinesAndCopiesItExactly) {
  testing::ensureApp();
  const QString alphabet = QStringLiteral("4K8UTT2YHCPY2R9NQG73E35YP887Y2YB");
  struct Case {
    int length;
    std::vector<int> lines;  // characters on each line
  };
  // 31 characters of the 14-pixel monospaced face fit the box's 262.
  const qreal advance =
      QFontMetricsF(RecoveryCodeBox(kBoxWidth).font()).horizontalAdvance(QLatin1Char('M'));
  ASSERT_EQ(qFloor((kBoxWidth - 2 * 16) / advance), 31) << "the cases are for such a face";
  const Case cases[] = {
      {24, {24}}, {32, {16, 16}}, {33, {17, 16}}, {64, {22, 22, 20}}, {128, {26, 26, 26, 26, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    QString code;
    while (code.size() < c.length) code += alphabet;
    code.truncate(c.length);
    RecoveryCodeBox box(kBoxWidth);
    box.setCode(code);
    box.show();
    testing::settle(box);
    EXPECT_EQ(lineLengths(box), c.lines);
    EXPECT_EQ(box.toPlainText(), code) << "the breaks are not in the text";
    EXPECT_EQ(box.height(), 2 * 16 + static_cast<int>(c.lines.size()) *
                                         qCeil(QFontMetricsF(box.font()).lineSpacing()))
        << "as tall as its lines";

    QApplication::clipboard()->clear();
    box.setFocus();
    QTest::keyClick(&box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&box, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), code);
  }
}

TEST(RecoveryCodeBox, DrawsNoCaret) {
  testing::ensureApp();
  RecoveryCodeBox box(kBoxWidth);
  box.setCode(QStringLiteral("4K8UTT2YHCPY2R9NQG73E35YP887Y2YB"));
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&box));
  box.setFocus();
  ASSERT_TRUE(box.hasFocus());
  // The caret would stand after the last character, where the line is blank.
  QTextCursor end = box.textCursor();
  end.movePosition(QTextCursor::End);
  box.setTextCursor(end);
  const QRect caret = box.cursorRect().translated(box.viewport()->pos()).adjusted(-2, 0, 2, 0);
  const QImage focused = testing::screenshot(box, "recovery-code-box-focused");
  // With the focus gone no caret could be drawn: the place looks the same.
  box.clearFocus();
  ASSERT_FALSE(box.hasFocus());
  EXPECT_EQ(focused.copy(caret), box.grab().toImage().copy(caret));
}

}  // namespace
}  // namespace harbrix
