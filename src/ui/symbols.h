#pragma once
// The symbol images the pages name ("arrow.up", "house", ...), drawn as
// vectors from one table. Each is designed on a 24 x 24 grid and scaled to the
// square it is given; the stroke grows with the weight of the text beside it.

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QRectF>
#include <QStringList>

class QPainter;

namespace harbrix {

class Symbols {
 public:
  Symbols() = delete;

  // Every name the table draws.
  static QStringList names();
  static bool contains(const QString& name);

  // Draws `name` into the square centred in `box` in `colour`; an unknown
  // name draws nothing. `weight` is a QFont weight (100-900).
  static void draw(QPainter& painter, const QString& name, const QRectF& box, const QColor& colour,
                   int weight = QFont::Normal);

  // The symbol as a `side` x `side` logical-pixel pixmap at `devicePixelRatio`.
  static QPixmap pixmap(const QString& name, int side, const QColor& colour,
                        int weight = QFont::Normal, qreal devicePixelRatio = 1.0);
};

}  // namespace harbrix
