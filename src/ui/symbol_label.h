#pragma once
// A label of a symbol image followed by a text, on one line, in one colour.
// With a minimum scale below 1 the font shrinks, down to that share of its
// size, before the text is cut with an ellipsis.

#include <QColor>
#include <QString>
#include <QWidget>

namespace harbrix {

class SymbolLabel : public QWidget {
  Q_OBJECT

 public:
  SymbolLabel(const QString& symbol, const QString& text, QWidget* parent = nullptr);

  void setText(const QString& text);
  const QString& text() const { return text_; }
  const QString& symbol() const { return symbol_; }
  void setColour(const QColor& colour);
  const QColor& colour() const { return colour_; }
  void setMinimumScaleFactor(qreal factor);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QSize contentSize(const QFont& font) const;

  QString symbol_;
  QString text_;
  QColor colour_;
  qreal minimumScale_ = 1;
};

}  // namespace harbrix
