#pragma once
// The app's shared look: its nine colours and the font rule that picks one of
// the four Inter faces the bundle carries (registered by BrandFonts).

#include <QColor>
#include <QFont>

class QWidget;

namespace harbrix {

// The weights a caller may ask for; only four of them have a face of their own.
enum class FontWeight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };

class Style {
 public:
  Style() = delete;

  // sRGB, full opacity; each made once, on first use.
  static const QColor& purple();
  static const QColor& ink();
  static const QColor& muted();
  static const QColor& card();
  static const QColor& line();
  static const QColor& green();
  static const QColor& orange();
  static const QColor& red();
  static const QColor& greyTrack();

  // Beside the nine: the desktop's standard red (the unread badge, the message
  // line, a failed extension) and the help-desk button's pale purple.
  static const QColor& systemRed();
  static const QColor& helpDeskTint();

  // The Inter face for `weight` ("Bold", "SemiBold", "Medium", and "Regular"
  // for every other weight) at `size` logical pixels, a fixed size that does
  // not follow the desktop's text scaling.
  static QFont font(qreal size, FontWeight weight);

  // Draws the widget's text in `colour` (its palette's WindowText and Text).
  static void setTextColour(QWidget* widget, const QColor& colour);

  // The look of the window's sheets, alerts and panels: the page's white
  // behind ink text, in the regular face at `textSize`.
  static void setDialogLook(QWidget* dialog, qreal textSize);
};

}  // namespace harbrix
