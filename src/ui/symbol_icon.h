#pragma once
// One symbol image of the symbol table, alone, in a fixed square of `side`
// logical pixels (a frame may be wider; the symbol stays centred in it).

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

namespace harbrix {

class SymbolIcon : public QWidget {
  Q_OBJECT

 public:
  SymbolIcon(const QString& symbol, int side, const QColor& colour, int weight = QFont::Normal,
             QWidget* parent = nullptr);

  const QString& symbol() const { return symbol_; }
  void setSymbol(const QString& symbol);
  const QColor& colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString symbol_;
  int side_;
  QColor colour_;
  int weight_;
};

}  // namespace harbrix
