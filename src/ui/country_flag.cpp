/*
 * Shows a region's flag either as a bundled image or, failing that, as emoji text. setRegion picks
 * one of the two, fixes the widget's size to match and repaints; paintEvent draws whichever was
 * chosen. The bundle is kept so that later regions come from the same resources.
 */
#include "ui/country_flag.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include "platform/bundle/bundle.h"
#include "portal/region_country.h"

namespace harbrix {

namespace {

constexpr qreal kCornerRadius = 3;
constexpr qreal kEmojiScale = 0.7;
// U+1F310 GLOBE WITH MERIDIANS.
constexpr char kGlobe[] = "\xF0\x9F\x8C\x90";

QImage flagImage(const std::optional<MacRegion>& region, const platform::Bundle& bundle) {
  if (!region) return {};
  // RegionCountry::resolve takes the region's country code together with its location, display
  // name and name; without a code there is no image.
  const auto code = RegionCountry::resolve(region->country_code,
                                           {region->location, region->display_name, region->name});
  if (!code) return {};
  const auto file = bundle.urlForResource("Flag-" + *code, "png");
  if (!file) return {};
  // An unreadable file counts as no image.
  return QImage(QString::fromStdString(file->string()));
}

}  // namespace

CountryFlag::CountryFlag(const std::optional<MacRegion>& region, qreal width, QWidget* parent)
    : CountryFlag(region, width, platform::Bundle::main(), parent) {}

CountryFlag::CountryFlag(const std::optional<MacRegion>& region, qreal width,
                         const platform::Bundle& bundle, QWidget* parent)
    : QWidget(parent), width_(width), bundle_(bundle) {
  // The system's own font, not the page's: the emoji comes from whichever
  // face the system falls back to for it.
  QFont emoji = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  // A width of 30 gives a 21 pixel emoji; the size never drops below 1.
  emoji.setPixelSize(qMax(1, qRound(kEmojiScale * width_)));
  emoji.setWeight(QFont::Normal);
  setFont(emoji);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setRegion(region);
}

void CountryFlag::setRegion(const std::optional<MacRegion>& region) {
  image_ = flagImage(region, bundle_);
  // Text is used only when there is no image: the region's own flag(), or the globe when there is
  // no region.
  text_ = image_.isNull() ? QString::fromStdString(region ? region->flag() : std::string(kGlobe))
                          : QString();
  // The size is fixed again on every change, because image and text differ in height.
  setFixedSize(sizeHint());
  update();
}

QSize CountryFlag::sizeHint() const {
  // A width of 30 gives 30 x 20; fractional sizes are rounded up.
  if (!image_.isNull()) return QSize(qCeil(width_), qCeil(width_ * 2 / 3));
  return QSize(qCeil(width_), qCeil(QFontMetricsF(font()).height()));
}

void CountryFlag::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!image_.isNull()) {
    const QRectF frame(0, 0, width_, width_ * 2 / 3);
    QPainterPath clip;
    clip.addRoundedRect(frame, kCornerRadius, kCornerRadius);
    // The clip rounds the image's corners.
    painter.setClipPath(clip);
    painter.drawImage(frame, image_);
    return;
  }
  painter.drawText(rect(), Qt::AlignCenter, text_);
}

}  // namespace harbrix
