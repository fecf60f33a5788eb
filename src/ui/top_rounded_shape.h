#pragma once
// A rectangle whose two top corners are rounded by quadratic curves and whose
// bottom edge is straight (the picker overlay's sheet). The radius is not
// clamped to the rectangle.

#include <QPainterPath>
#include <QRectF>

namespace harbrix {

struct TopRoundedShape {
  qreal radius = 0;

  QPainterPath path(const QRectF& rect) const;
};

}  // namespace harbrix
