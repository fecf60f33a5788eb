#pragma once
// What the fitting and symbol labels share: one line of text whose font, when
// the room is too narrow, first shrinks (down to a share of its size) before
// the text is cut with an ellipsis.

#include <QFont>
#include <QString>
#include <QWidget>
#include <functional>

namespace harbrix {

class ShrinkingLine : public QWidget {
  Q_OBJECT

 public:
  void setText(const QString& text);
  const QString& text() const { return text_; }
  // The smallest share of the font's size the text shrinks to (0.01 to 1).
  void setMinimumScaleFactor(qreal factor);

  // The font's size: in pixels when it has one, else in points.
  static qreal fontSize(const QFont& font);

 protected:
  ShrinkingLine(const QString& text, QWidget* parent);

  void changeEvent(QEvent* event) override;

  qreal minimumScale() const { return minimumScale_; }
  // The widget's font at the largest pixel size, from its own down to the
  // minimum scale, at which `widthOf` fits the width; the smallest when none does.
  QFont shrunkFont(const std::function<qreal(const QFont&)>& widthOf) const;

 private:
  QString text_;
  qreal minimumScale_ = 1;
};

}  // namespace harbrix
