#include "ui/recovery_code_box.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QTextDocument>
#include <QtMath>

#include "ui/style.h"

namespace harbrix {

namespace {

constexpr int kPadding = 16;
constexpr int kRadius = 12;
constexpr int kFontSize = 14;

}  // namespace

RecoveryCodeBox::RecoveryCodeBox(int width, QWidget* parent)
    : QTextEdit(parent), textWidth_(width - 2 * kPadding) {
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(kFontSize);
  mono.setWeight(QFont::Normal);
  setFont(mono);
  setReadOnly(true);
  // Selecting by keyboard would draw a caret; select-all and copy work without it.
  setTextInteractionFlags(Qt::TextSelectableByMouse);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setLineWrapMode(QTextEdit::FixedPixelWidth);
  setLineWrapColumnOrWidth(textWidth_);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  document()->setDocumentMargin(0);
  setFixedWidth(width);
  setStyleSheet(QStringLiteral("QTextEdit { background: %1; border: none; border-radius: %2px; "
                               "padding: %3px; color: %4; }")
                    .arg(Style::card().name())
                    .arg(kRadius)
                    .arg(kPadding)
                    .arg(Style::ink().name()));
}

int RecoveryCodeBox::lineLength(int length, int fitting) {
  if (fitting < 1 || length <= fitting) return qMax(length, 1);
  const int lines = (length + fitting - 1) / fitting;
  return (length + lines - 1) / lines;
}

void RecoveryCodeBox::setCode(const QString& code) {
  setPlainText(code);
  // Every character of the monospaced face is as wide as the next: the text
  // wraps after `perLine` of them when the width ends half a character later.
  const qreal advance = QFontMetricsF(font()).horizontalAdvance(QLatin1Char('M'));
  const int fitting = qFloor(textWidth_ / advance);
  const int perLine = lineLength(static_cast<int>(code.size()), fitting);
  const int wrapWidth =
      perLine < fitting ? qMin(textWidth_, qCeil((perLine + 0.5) * advance)) : textWidth_;
  setLineWrapColumnOrWidth(wrapWidth);
  document()->setTextWidth(wrapWidth);
  setFixedHeight(qCeil(document()->size().height()) + 2 * kPadding);
}

}  // namespace harbrix
