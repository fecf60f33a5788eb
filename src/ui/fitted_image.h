#pragma once
// An image scaled to fit within a largest size, keeping its aspect ratio and
// never enlarged past that size: as wide as the row allows, and as high as
// that width gives, up to the largest height. Drawn at the leading edge.

#include <QImage>
#include <QWidget>

namespace harbrix {

class FittedImage : public QWidget {
  Q_OBJECT

 public:
  FittedImage(QSize largest, QWidget* parent = nullptr);

  void setImage(const QImage& image);
  const QImage& image() const { return image_; }
  // The rectangle the image takes in a widget `width` wide.
  QRect imageRect(int width) const;

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QSize largest_;
  QImage image_;
};

}  // namespace harbrix
