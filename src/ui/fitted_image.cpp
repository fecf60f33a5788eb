#include "ui/fitted_image.h"

#include <QPainter>

namespace harbrix {

FittedImage::FittedImage(QSize largest, QWidget* parent) : QWidget(parent), largest_(largest) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void FittedImage::setImage(const QImage& image) {
  image_ = image;
  updateGeometry();
  update();
}

QRect FittedImage::imageRect(int width) const {
  if (image_.isNull()) return QRect();
  const QSize bound(qMin(width, largest_.width()), largest_.height());
  const QSize fitted = image_.size().scaled(bound, Qt::KeepAspectRatio);
  const int left = isRightToLeft() ? width - fitted.width() : 0;
  return QRect(QPoint(left, 0), fitted);
}

QSize FittedImage::sizeHint() const {
  if (image_.isNull()) return QSize(0, 0);
  return image_.size().scaled(largest_, Qt::KeepAspectRatio);
}

int FittedImage::heightForWidth(int width) const {
  return imageRect(width).height();
}

void FittedImage::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(imageRect(width()), image_);
}

}  // namespace harbrix
