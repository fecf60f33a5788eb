/*
 * Keeps a static table from symbol name to a function that draws that symbol on a 24 x 24 grid,
 * and draws from it. draw looks the name up, fits the largest square into the given box and scales
 * the grid onto it. It then passes a round-capped pen whose width follows the font weight, plus a
 * solid brush of the same colour. names and contains read the same table, and pixmap renders one
 * symbol into a transparent image through draw.
 */
#include "ui/symbols.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <functional>
#include <map>

namespace harbrix {

namespace {

// Every drawing works in a 24 x 24 grid; `stroke` outlines, `fill` fills.
struct Pens {
  QPen stroke;
  QBrush fill;
};

using Drawing = std::function<void(QPainter&, const Pens&)>;

// Joins the points with straight lines starting at the first one. The list must not be empty,
// since the first point is read before any check.
QPainterPath polyline(std::initializer_list<QPointF> points) {
  QPainterPath path;
  auto it = points.begin();
  path.moveTo(*it);
  for (++it; it != points.end(); ++it) path.lineTo(*it);
  return path;
}

// Clears the brush so that a stroke never fills closed shapes such as the bubble or the gear with
// a brush left set by an earlier step.
void strokePath(QPainter& p, const Pens& pens, const QPainterPath& path) {
  p.setPen(pens.stroke);
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}

// The shaft runs along x = 12 from tail to tip, and the two wings meet at the tip. Up puts the tip
// at 3.5 and the wings at 10.5; down mirrors both about y = 12.
void drawArrow(QPainter& p, const Pens& pens, bool up) {
  const qreal tip = up ? 3.5 : 20.5;
  const qreal tail = up ? 20.5 : 3.5;
  const qreal wing = up ? 10.5 : 13.5;
  strokePath(p, pens, polyline({{12, tail}, {12, tip}}));
  strokePath(p, pens, polyline({{5, wing}, {12, tip}, {19, wing}}));
}

void drawCircleOutline(QPainter& p, const Pens& pens) {
  p.setPen(pens.stroke);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(12, 12), 10, 10);
}

// Traces eight teeth around (12, 12). Each tooth leaves the inner radius 15 degrees before its
// centre angle, reaches the outer radius at minus and plus 8 degrees, and drops back in at plus
// 15. So tooth 0 spans -15 to 15 degrees and tooth 1 starts at 30.
QPainterPath gearOutline() {
  constexpr int kTeeth = 8;
  constexpr qreal kInner = 7.8;
  constexpr qreal kOuter = 10.4;
  QPainterPath path;
  auto at = [](qreal radius, qreal degrees) {
    const qreal a = qDegreesToRadians(degrees);
    return QPointF(12 + radius * qCos(a), 12 + radius * qSin(a));
  };
  for (int i = 0; i < kTeeth; ++i) {
    const qreal base = i * 360.0 / kTeeth;
    const QPointF first = at(kInner, base - 15);
    if (i == 0) {
      path.moveTo(first);
    } else {
      path.lineTo(first);
    }
    path.lineTo(at(kOuter, base - 8));
    path.lineTo(at(kOuter, base + 8));
    path.lineTo(at(kInner, base + 15));
  }
  path.closeSubpath();
  return path;
}

// Built once, on the first call, and never changed afterwards. Because it is a std::map, names
// come out in QString order.
const std::map<QString, Drawing>& table() {
  static const std::map<QString, Drawing> drawings = {
      {QStringLiteral("arrow.up"), [](QPainter& p, const Pens& s) { drawArrow(p, s, true); }},
      {QStringLiteral("arrow.down"), [](QPainter& p, const Pens& s) { drawArrow(p, s, false); }},
      {QStringLiteral("chevron.down"),
       [](QPainter& p, const Pens& s) {
         strokePath(p, s, polyline({{5, 8.5}, {12, 15.5}, {19, 8.5}}));
       }},
      {QStringLiteral("chevron.right"),
       [](QPainter& p, const Pens& s) {
         strokePath(p, s, polyline({{8.5, 5}, {15.5, 12}, {8.5, 19}}));
       }},
      {QStringLiteral("checkmark"),
       [](QPainter& p, const Pens& s) {
         strokePath(p, s, polyline({{4, 12.5}, {9.5, 18}, {20, 5.5}}));
       }},
      {QStringLiteral("line.3.horizontal"),
       [](QPainter& p, const Pens& s) {
         for (qreal y : {5.5, 12.0, 18.5}) strokePath(p, s, polyline({{3, y}, {21, y}}));
       }},
      {QStringLiteral("house"),
       [](QPainter& p, const Pens& s) {
         strokePath(p, s, polyline({{2.5, 11.5}, {12, 3}, {21.5, 11.5}}));
         strokePath(p, s, polyline({{5, 9.5}, {5, 21}, {19, 21}, {19, 9.5}}));
         strokePath(p, s, polyline({{10, 21}, {10, 15}, {14, 15}, {14, 21}}));
       }},
      {QStringLiteral("bubble.left"),
       [](QPainter& p, const Pens& s) {
         QPainterPath bubble;
         bubble.addRoundedRect(QRectF(2.5, 3.5, 19, 13.5), 5, 5);
         QPainterPath tail = polyline({{6, 15}, {4.5, 21.5}, {11.5, 16}});
         tail.closeSubpath();
         strokePath(p, s, bubble.united(tail));
       }},
      {QStringLiteral("person.crop.circle"),
       [](QPainter& p, const Pens& s) {
         drawCircleOutline(p, s);
         // The head is drawn with the pen and empty brush that drawCircleOutline left set, so it
         // stays an outline.
         p.drawEllipse(QPointF(12, 9.5), 3.5, 3.5);
         QPainterPath shoulders;
         shoulders.moveTo(5.3, 18.8);
         shoulders.cubicTo(7.2, 14.6, 16.8, 14.6, 18.7, 18.8);
         strokePath(p, s, shoulders);
       }},
      {QStringLiteral("questionmark.circle"),
       [](QPainter& p, const Pens& s) {
         drawCircleOutline(p, s);
         QPainterPath hook;
         hook.moveTo(9.2, 9.4);
         hook.cubicTo(9.2, 6.1, 14.8, 6.1, 14.8, 9.4);
         hook.cubicTo(14.8, 11.6, 12, 11.7, 12, 14.2);
         strokePath(p, s, hook);
         // The dot is filled without a pen, so its radius stays 1.1 whatever the stroke width is.
         p.setPen(Qt::NoPen);
         p.setBrush(s.fill);
         p.drawEllipse(QPointF(12, 17.4), 1.1, 1.1);
       }},
      {QStringLiteral("gearshape"),
       [](QPainter& p, const Pens& s) {
         strokePath(p, s, gearOutline());
         // The hub relies on the pen and empty brush that strokePath just set.
         p.drawEllipse(QPointF(12, 12), 3.3, 3.3);
       }},
  };
  return drawings;
}

// Thin text gets a thin stroke, bold text a heavier one, as with a font.
qreal strokeWidth(int weight) {
  // Example: weight 400 gives 1.5 grid units, 900 gives 2.5 and 100 gives 0.9. Weights outside 100
  // to 900 are clamped first.
  const qreal w = qBound(100, weight, 900);
  return 1.5 + (w - 400) / 500.0 * 1.0;
}

}  // namespace

QStringList Symbols::names() {
  QStringList list;
  for (const auto& [name, drawing] : table()) list.append(name);
  return list;
}

bool Symbols::contains(const QString& name) {
  return table().count(name) != 0;
}

void Symbols::draw(QPainter& painter, const QString& name, const QRectF& box, const QColor& colour,
                   int weight) {
  const auto found = table().find(name);
  // An unknown name or an empty box returns before the painter is touched.
  if (found == table().end() || box.isEmpty()) return;
  const qreal side = qMin(box.width(), box.height());
  // save and restore keep the translation, scale, pen and brush from leaking into the caller's
  // painter.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Example: a 40 x 20 box at the origin gives side 20. The grid origin moves to (10, 0), and each
  // grid unit becomes 20/24 of a pixel.
  painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
  painter.scale(side / 24.0, side / 24.0);
  QPen pen(colour, strokeWidth(weight), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  found->second(painter, Pens{pen, QBrush(colour)});
  painter.restore();
}

QPixmap Symbols::pixmap(const QString& name, int side, const QColor& colour, int weight,
                        qreal devicePixelRatio) {
  // At least one device pixel. For example, side 20 at ratio 1.5 gives 30 pixels, which the ratio
  // maps back to 20 logical ones.
  const int pixels = qMax(1, qCeil(side * devicePixelRatio));
  QPixmap image(pixels, pixels);
  image.setDevicePixelRatio(devicePixelRatio);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  draw(painter, name, QRectF(0, 0, side, side), colour, weight);
  return image;
}

}  // namespace harbrix
