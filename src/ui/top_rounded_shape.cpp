/*
 * Builds the outline of a rectangle with rounded top corners. It goes up the left side, across the
 * top and down the right side, and each top corner is a quadratic curve whose control point is the
 * sharp corner.
 */
#include "ui/top_rounded_shape.h"

namespace harbrix {

QPainterPath TopRoundedShape::path(const QRectF& rect) const {
  const qreal r = radius;
  QPainterPath shape;
  shape.moveTo(rect.left(), rect.bottom());
  shape.lineTo(rect.left(), rect.top() + r);
  shape.quadTo(rect.left(), rect.top(), rect.left() + r, rect.top());
  shape.lineTo(rect.right() - r, rect.top());
  shape.quadTo(rect.right(), rect.top(), rect.right(), rect.top() + r);
  shape.lineTo(rect.right(), rect.bottom());
  shape.closeSubpath();
  return shape;
}

}  // namespace harbrix
