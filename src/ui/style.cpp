/*
 * Defines the shared colours as function-local statics, each returned by reference, and builds
 * fonts on the bundled Inter faces. setDialogLook and setTextColour change a widget's palette, and
 * setDialogLook also sets its font.
 */
#include "ui/style.h"

#include <QPalette>
#include <QWidget>
#include <QtMath>

namespace harbrix {

namespace {

// Only these four faces ship with the app; asking fontconfig for any other
// weight would pick a face of some other Inter install, or a synthetic one.
QFont::Weight faceWeight(FontWeight weight) {
  // regular and every weight without a face of its own (ultraLight, thin, light, heavy, black)
  // fall to Normal; heavy and black do not become Bold.
  switch (weight) {
    case FontWeight::bold:
      return QFont::Bold;
    case FontWeight::semibold:
      return QFont::DemiBold;
    case FontWeight::medium:
      return QFont::Medium;
    default:
      return QFont::Normal;
  }
}

}  // namespace

const QColor& Style::purple() {
  // Built on the first call; the returned reference stays valid for the rest of the process.
  static const QColor colour(79, 70, 229);
  return colour;
}

const QColor& Style::ink() {
  static const QColor colour(17, 17, 17);
  return colour;
}

const QColor& Style::muted() {
  static const QColor colour(107, 114, 128);
  return colour;
}

const QColor& Style::card() {
  static const QColor colour(243, 244, 246);
  return colour;
}

const QColor& Style::line() {
  static const QColor colour(229, 231, 235);
  return colour;
}

const QColor& Style::green() {
  static const QColor colour(22, 163, 74);
  return colour;
}

const QColor& Style::orange() {
  static const QColor colour(249, 115, 22);
  return colour;
}

const QColor& Style::red() {
  static const QColor colour(220, 38, 38);
  return colour;
}

const QColor& Style::greyTrack() {
  static const QColor colour(156, 163, 175);
  return colour;
}

const QColor& Style::systemRed() {
  static const QColor colour(255, 59, 48);
  return colour;
}

const QColor& Style::helpDeskTint() {
  static const QColor colour(238, 242, 255);
  return colour;
}

QFont Style::font(qreal size, FontWeight weight) {
  QFont font(QStringLiteral("Inter"));
  // Sizes are logical pixels (one point of the layout is one pixel at scale 1).
  font.setPixelSize(qMax(1, qRound(size)));
  font.setWeight(faceWeight(weight));
  font.setStyle(QFont::StyleNormal);
  // PreferMatch asks for the exact face requested rather than the default matching strategy.
  font.setStyleStrategy(QFont::PreferMatch);
  return font;
}

void Style::setDialogLook(QWidget* dialog, qreal textSize) {
  // Without auto-fill the Window colour set below would not be painted behind the widget.
  dialog->setAutoFillBackground(true);
  QPalette palette = dialog->palette();
  palette.setColor(QPalette::Window, Qt::white);
  palette.setColor(QPalette::WindowText, ink());
  dialog->setPalette(palette);
  dialog->setFont(font(textSize, FontWeight::regular));
}

void Style::setTextColour(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  // Labels draw with WindowText, while text-entry widgets use Text, so both roles are set.
  palette.setColor(QPalette::Text, colour);
  widget->setPalette(palette);
}

}  // namespace harbrix
