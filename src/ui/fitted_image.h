#pragma once
// An image scaled to fit within a largest size, keeping its aspect ratio and
// never enlarged past that size: as wide as the row allows, and as high as
// that width gives, up to the largest height. Drawn at the leading edge, or
// where its alignment says; a layout that gives it less height than that
// gets the image scaled to fit that height too.

#include <QImage>
#include <QWidget>

namespace harbrix {

class FittedImage : public QWidget {
  Q_OBJECT

 public:
  FittedImage(QSize largest, QWidget* parent = nullptr);

  void setImage(const QImage& image);
  const QImage& image() const { return image_; }
  // Where the image lies within the widget; leading and top at first.
  void setAlignment(Qt::Alignment alignment);
  // The rectangle the image takes in a widget `width` wide and as high as it
  // asks for.
  QRect imageRect(int width) const;
  // The rectangle the image takes in the widget as it is.
  QRect shownRect() const;

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QSize largest_;
  QImage image_;
  Qt::Alignment alignment_ = Qt::AlignLeading | Qt::AlignTop;
};

}  // namespace harbrix
