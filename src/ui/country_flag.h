#pragma once
// A server's flag, `width` wide: the bundle's "Flag-" + country code image,
// two thirds as high with rounded corners, when there is one; otherwise the
// emoji flag as text at 0.7 of the width (a globe without a region).

#include <QImage>
#include <QString>
#include <QWidget>
#include <optional>

#include "platform/bundle/bundle.h"
#include "portal/mac_region.h"

namespace harbrix {

class CountryFlag : public QWidget {
  Q_OBJECT

 public:
  CountryFlag(const std::optional<MacRegion>& region, qreal width, QWidget* parent = nullptr);
  // The same with the flag images of `bundle` instead of the app's.
  CountryFlag(const std::optional<MacRegion>& region, qreal width, const platform::Bundle& bundle,
              QWidget* parent = nullptr);

  // Draws the flag of another region (or none) in the same place.
  void setRegion(const std::optional<MacRegion>& region);

  // True when the flag is drawn from an image; else `text()` is shown.
  bool showsImage() const { return !image_.isNull(); }
  const QString& text() const { return text_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qreal width_;
  platform::Bundle bundle_;
  QImage image_;
  QString text_;
};

}  // namespace harbrix
