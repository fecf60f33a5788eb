/*
 * Scales an image to fit inside the largest size without ever enlarging it past that size. The
 * size hint and heightForWidth give a layout the fitted height for a width, and shownRect fits the
 * image again to the size the layout actually gave, then places it by the alignment.
 */
#include "ui/fitted_image.h"

#include <QPainter>
#include <QStyle>

namespace harbrix {

FittedImage::FittedImage(QSize largest, QWidget* parent) : QWidget(parent), largest_(largest) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Height for width lets the layout ask how high the image is at the width it offers.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void FittedImage::setImage(const QImage& image) {
  image_ = image;
  updateGeometry();
  update();
}

void FittedImage::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

QRect FittedImage::imageRect(int width) const {
  if (image_.isNull()) return QRect();
  const QSize bound(qMin(width, largest_.width()), largest_.height());
  // An image of 400 x 200 with a largest size of 300 x 100 gets, at width 250, a bound of 250 x
  // 100 and fits to 200 x 100.
  const QSize fitted = image_.size().scaled(bound, Qt::KeepAspectRatio);
  // Right to left, the image sits against the right edge.
  const int left = isRightToLeft() ? width - fitted.width() : 0;
  return QRect(QPoint(left, 0), fitted);
}

QSize FittedImage::sizeHint() const {
  // With no image the widget asks for no room.
  if (image_.isNull()) return QSize(0, 0);
  return image_.size().scaled(largest_, Qt::KeepAspectRatio);
}

int FittedImage::heightForWidth(int width) const {
  return imageRect(width).height();
}

QRect FittedImage::shownRect() const {
  if (image_.isNull()) return QRect();
  // Here the widget's real height also bounds the image, so a short row shrinks it further.
  const QSize bound(qMin(width(), largest_.width()), qMin(height(), largest_.height()));
  return QStyle::alignedRect(layoutDirection(), alignment_,
                             image_.size().scaled(bound, Qt::KeepAspectRatio), rect());
}

void FittedImage::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(shownRect(), image_);
}

}  // namespace harbrix
