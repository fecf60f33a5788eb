#pragma once
// The recovery-code sheet's code: read-only and selectable, in the system's
// monospaced font at 14 on the card colour, with 16 of padding and rounded
// corners, as tall as its lines. Nothing can be typed, so it shows no caret;
// the mouse selects and the keyboard's select-all and copy still work.
//
// A code is one word. One that does not fit one line is broken into as few
// lines as it needs, each as long as the code shared out evenly among them
// (the last takes the rest, short by less than a character for each other
// line), never a few characters alone on a line. The breaks come from the width the text
// wraps at, not from characters put into it, so what is copied is exactly the
// code.

#include <QString>
#include <QTextEdit>

namespace harbrix {

class RecoveryCodeBox : public QTextEdit {
  Q_OBJECT

 public:
  // A box `width` wide, padding included.
  explicit RecoveryCodeBox(int width, QWidget* parent = nullptr);

  // Shows `code` in even lines and takes the height they need.
  void setCode(const QString& code);

  // How many characters go on each line of a code `length` long when
  // `fitting` fit on one line.
  static int lineLength(int length, int fitting);

 private:
  int textWidth_;
};

}  // namespace harbrix
