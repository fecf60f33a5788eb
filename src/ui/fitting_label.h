#pragma once
// One line of text that, when its room is too narrow, first shrinks its font
// (down to a share of its size) and only then is cut with an ellipsis.

#include <QString>
#include <QWidget>

namespace harbrix {

class FittingLabel : public QWidget {
  Q_OBJECT

 public:
  explicit FittingLabel(const QString& text = {}, QWidget* parent = nullptr);

  void setText(const QString& text);
  const QString& text() const { return text_; }
  // The smallest share of the font's size the text shrinks to (0.01 to 1).
  void setMinimumScaleFactor(qreal factor);
  // The font the text is drawn in at the current width, and the text shown
  // (elided when even that font does not fit).
  QFont fittedFont() const;
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString text_;
  qreal minimumScale_ = 1;
};

}  // namespace harbrix
