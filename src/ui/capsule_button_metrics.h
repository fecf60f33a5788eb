#pragma once
// What the filled and outlined buttons share: their size from the label and a
// minimum height, and the capsule they are drawn in.

#include <QFontMetrics>
#include <QPainterPath>
#include <QRectF>
#include <QSize>
#include <QString>

namespace harbrix::capsule_button {

// Room beside the label so that a short text still reads as a button.
constexpr int kLabelMargin = 16;

inline QSize sizeFor(const QFontMetrics& metrics, const QString& text, int minimumHeight) {
  return QSize(metrics.horizontalAdvance(text) + 2 * kLabelMargin,
               qMax(minimumHeight, metrics.height()));
}

inline QPainterPath capsule(const QRectF& rect) {
  QPainterPath path;
  const qreal radius = qMin(rect.width(), rect.height()) / 2;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

}  // namespace harbrix::capsule_button
