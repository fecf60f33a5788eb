/*
 * Tests the app's small controls: the speed row, the two capsule buttons, the top-rounded shape,
 * the country flag and the symbol set. Each test first calls ensureApp, then lays the widgets out
 * on a WhitePage and checks their text, fonts and geometry. It also samples screenshot pixels
 * against colours worked out with overWhite, and saves the image for viewing.
 */
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QPainter>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <filesystem>

#include "platform/bundle/bundle.h"
#include "ui/country_flag.h"
#include "ui/outline_button.h"
#include "ui/purple_button.h"
#include "ui/speed_row.h"
#include "ui/style.h"
#include "ui/symbol_label.h"
#include "ui/symbols.h"
#include "ui/top_rounded_shape.h"
#include "ui_test_support.h"

namespace harbrix {
namespace {

namespace fs = std::filesystem;

// A white page of the window's width holding `child`.
class WhitePage : public QWidget {
 public:
  // The 24-pixel side margins leave a default 390 page 342 pixels for children, which is the
  // button width checked below.
  explicit WhitePage(int width = 390) {
    setAutoFillBackground(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::WindowText, Style::ink());
    setPalette(white);
    stack_ = new QVBoxLayout(this);
    stack_->setContentsMargins(24, 16, 24, 16);
    stack_->setSpacing(12);
    setFixedWidth(width);
  }
  template <typename T>
  T* add(T* child) {
    stack_->addWidget(child);
    return child;
  }

 private:
  QVBoxLayout* stack_;
};

// Compares red, green and blue only, ignoring alpha; the inclusive tolerance of 2 absorbs
// antialiasing and rounding.
bool near(const QColor& a, const QColor& b, int tolerance = 2) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// `top` at `opacity` over white.
QColor overWhite(const QColor& top, qreal opacity) {
  // Blends a channel over white (255): for c = 0 at opacity 0.8, 255 + (0 - 255) * 0.8 = 51.
  auto mix = [opacity](int c) { return qRound(255 + (c - 255) * opacity); };
  return QColor(mix(top.red()), mix(top.green()), mix(top.blue()));
}

TEST(SpeedRow, ShowsBothRatesWithTwoDecimalsInTheirColours) {
  testing::ensureApp();
  struct Case {
    double upload, download;
    const char* up;
    const char* down;
  };
  // 99.999 shows rounding carrying into a new digit ("100.00"), and 0.004 rounds down to "0.00".
  const Case cases[] = {
      {0, 0, "0.00 mbps", "0.00 mbps"},
      {12.345, 0.004, "12.35 mbps", "0.00 mbps"},
      {1234.5678, 99.999, "1234.57 mbps", "100.00 mbps"},
  };
  WhitePage page;
  auto* row = page.add(new SpeedRow);
  page.show();
  int index = 0;
  // One row serves every case; each setRates replaces both texts before the next screenshot.
  for (const Case& c : cases) {
    row->setRates(c.upload, c.download);
    EXPECT_EQ(row->upload()->text(), c.up);
    EXPECT_EQ(row->download()->text(), c.down);
    testing::screenshot(page, QStringLiteral("speed-row-%1").arg(index++));
  }
  EXPECT_EQ(row->upload()->symbol(), "arrow.up");
  EXPECT_EQ(row->upload()->colour(), Style::green());
  EXPECT_EQ(row->download()->symbol(), "arrow.down");
  EXPECT_EQ(row->download()->colour(), Style::red());
  const QFontInfo face(row->upload()->font());
  EXPECT_EQ(face.styleName(), "Bold");
  EXPECT_EQ(face.pixelSize(), 18);
  // The two labels are 16 apart, and a narrow row may shrink them to 3/4.
  EXPECT_EQ(row->download()->x() - row->upload()->geometry().right() - 1, 16);
  // A minimum hint at most 0.8 of the size hint lets the row shrink each label toward the 3/4 the
  // comment allows.
  EXPECT_LE(row->upload()->minimumSizeHint().width(), row->upload()->sizeHint().width() * 0.8);
  // A 200-wide page leaves the row 152 pixels, so the shrinking is only captured as a screenshot,
  // not asserted.
  WhitePage narrow(200);
  auto* squeezed = narrow.add(new SpeedRow);
  squeezed->setRates(1234.5678, 1234.5678);
  narrow.show();
  testing::screenshot(narrow, "speed-row-narrow");
}

TEST(CapsuleButtons, FillOutlineAndFadeAsTheyArePressedOrDisabled) {
  testing::ensureApp();
  enum class Look { normal, pressed, disabled };
  struct Case {
    const char* name;
    bool purple;
    Look look;
    QColor centreFill;  // inside the capsule, clear of the label
    int height;
  };
  const QColor white(Qt::white);
  // A pressed purple button is expected to fill at 0.8 opacity and a disabled one at 0.45; outline
  // buttons keep a white inside in every state.
  const Case cases[] = {
      {"purple", true, Look::normal, Style::purple(), 44},
      {"purple-pressed", true, Look::pressed, overWhite(Style::purple(), 0.8), 44},
      {"purple-disabled", true, Look::disabled, overWhite(Style::purple(), 0.45), 44},
      {"outline", false, Look::normal, white, 40},
      {"outline-pressed", false, Look::pressed, white, 40},
      {"outline-disabled", false, Look::disabled, white, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh page per case keeps one button's pressed or disabled state from leaking into the
    // next shot.
    WhitePage page;
    QPushButton* button =
        c.purple ? static_cast<QPushButton*>(page.add(new PurpleButton("Create account")))
                 : page.add(new OutlineButton("Restore account"));
    button->setDown(c.look == Look::pressed);
    button->setEnabled(c.look != Look::disabled);
    page.show();
    const QImage shot = testing::screenshot(page, QStringLiteral("button-") + c.name);
    const QRect frame = button->geometry();
    // Unlimited width: the button takes the whole row.
    EXPECT_EQ(frame.width(), 390 - 48);
    EXPECT_EQ(frame.height(), c.height);
    // 30 pixels in from the left edge at mid-height lies inside the capsule but clear of the
    // centred label.
    EXPECT_TRUE(near(shot.pixelColor(frame.left() + 30, frame.center().y()), c.centreFill));
    // Capsule: the corners stay page white.
    EXPECT_TRUE(near(shot.pixelColor(frame.topLeft() + QPoint(1, 1)), white));
    if (!c.purple) {
      // The 1-pixel outline, purple at 0.35, then the pressed and disabled fades.
      const qreal fade = c.look == Look::pressed ? 0.65 : c.look == Look::disabled ? 0.45 : 1.0;
      EXPECT_TRUE(near(shot.pixelColor(frame.center().x(), frame.top()),
                       overWhite(Style::purple(), 0.35 * fade)));
    }
    const QFontInfo face(button->font());
    EXPECT_EQ(face.styleName(), "Semi Bold");
    EXPECT_EQ(face.pixelSize(), c.purple ? 15 : 14);
  }
}

TEST(TopRoundedShape, RoundsOnlyTheTopCorners) {
  testing::ensureApp();
  const QRectF rect(0, 0, 200, 120);
  const QPainterPath path = TopRoundedShape{22}.path(rect);
  struct Case {
    QPointF point;
    bool inside;
  };
  // (2,2) is about 28.3 from the corner arc's centre (22,22), beyond radius 22, so it is cut;
  // (11,11) is about 15.6 away, so it stays inside.
  const Case cases[] = {
      {{100, 60}, true}, {{2, 2}, false},    {{198, 2}, false},  // top corners cut
      {{1, 119}, true},  {{199, 119}, true},                     // bottom corners square
      {{11, 11}, true},  {{100, 0.5}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path.contains(c.point), c.inside) << c.point.x() << "," << c.point.y();
  }
  // The radius is not clamped: a radius past half the width still makes a path.
  EXPECT_FALSE(TopRoundedShape{150}.path(rect).isEmpty());

  // The translucent black backdrop (alpha 77) and the 20-pixel offset make the cut corners visible
  // in the saved image.
  QImage sheet(240, 140, QImage::Format_ARGB32);
  sheet.fill(QColor(0, 0, 0, 77));
  QPainter painter(&sheet);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(TopRoundedShape{22}.path(QRectF(20, 20, 200, 120)), Qt::white);
  painter.end();
  // The directory is made first because QImage::save does not create missing directories.
  QDir().mkpath(HARBRIX_SCREENSHOT_DIR);
  sheet.save(HARBRIX_SCREENSHOT_DIR "/top-rounded-shape.png");
}

TEST(CountryFlag, ShowsTheBundledImageElseTheEmojiFlagElseTheGlobe) {
  testing::ensureApp();
  QTemporaryDir dir;
  // Only Flag-FR.png is written into the bundle, so France resolves to an image and Germany does
  // not.
  const fs::path bundlePath = fs::path(dir.path().toStdString()) / "Harbrix App.app";
  fs::create_directories(bundlePath / "Contents" / "Resources");
  QImage flag(60, 40, QImage::Format_RGB32);
  flag.fill(QColor(0, 85, 164));
  ASSERT_TRUE(
      flag.save(QString::fromStdString((bundlePath / "Contents/Resources/Flag-FR.png").string())));
  const platform::Bundle bundle(bundlePath);

  // Builds a region with a fixed id; only the name and country code vary between cases.
  auto region = [](std::optional<std::string> code, std::string name) {
    MacRegion r;
    r.id = 1;
    r.name = std::move(name);
    r.country_code = std::move(code);
    return r;
  };
  struct Case {
    const char* name;
    std::optional<MacRegion> region;
    bool image;
    QString text;
  };
  // The cases walk the fallbacks in order: a bundled image for the code, then the emoji for the
  // code, then a code taken from the name, then the globe.
  const Case cases[] = {
      {"image", region("FR", "Paris"), true, ""},
      {"no-image-for-code", region("DE", "Frankfurt"), false, "🇩🇪"},
      {"code-from-name", region(std::nullopt, "Germany 2"), false, "🇩🇪"},
      {"unresolvable", region(std::nullopt, "Atlantis"), false, "🌐"},
      {"no-region", std::nullopt, false, "🌐"},
  };
  WhitePage page;
  // One flag that follows each region in turn draws as a new one would.
  CountryFlag following(std::nullopt, 40, bundle);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* shown = page.add(new CountryFlag(c.region, 40, bundle));
    following.setRegion(c.region);
    const CountryFlag* flags[] = {shown, &following};
    for (const CountryFlag* flag : flags) {
      EXPECT_EQ(flag->showsImage(), c.image);
      EXPECT_EQ(flag->text(), c.text);
      if (c.image) {
        // 40 * 2/3 = 26.67, which rounds to a height of 27.
        EXPECT_EQ(flag->size(), QSize(40, 27));  // 40 x 40 * 2/3
      } else {
        EXPECT_EQ(flag->width(), 40);
        // 0.7 * 40 = 28.
        EXPECT_EQ(flag->font().pixelSize(), 28);  // 0.7 of the width
      }
    }
  }
  page.show();
  const QImage shot = testing::screenshot(page, "country-flags");
  auto* first = page.findChild<CountryFlag*>();
  // The centre pixel is compared exactly, not with near, so the image must be drawn unscaled in
  // colour.
  EXPECT_EQ(shot.pixelColor(first->geometry().center()), QColor(0, 85, 164));
}

TEST(Symbols, DrawsEverySymbolThePagesName) {
  testing::ensureApp();
  const QStringList named = {
      "arrow.up",     "arrow.down",    "bubble.left",        "line.3.horizontal",   "house",
      "chevron.down", "chevron.right", "person.crop.circle", "questionmark.circle", "gearshape",
      "checkmark"};
  // Counts pixels with nonzero alpha, so a symbol pixmap's untouched background must be fully
  // transparent.
  auto inked = [](const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) count += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
    }
    return count;
  };
  // Each symbol gets a 40-pixel cell after an 8-pixel margin, matching the x = 8 + i * 40 used
  // when drawing.
  QImage sheet(named.size() * 40 + 8, 48, QImage::Format_ARGB32);
  sheet.fill(Qt::white);
  QPainter painter(&sheet);
  for (int i = 0; i < named.size(); ++i) {
    SCOPED_TRACE(named[i].toStdString());
    EXPECT_TRUE(Symbols::contains(named[i]));
    const QImage drawn = Symbols::pixmap(named[i], 24, Style::ink()).toImage();
    // More than 20 inked pixels at size 24 shows that something was actually drawn, not just a
    // stray dot.
    EXPECT_GT(inked(drawn), 20);
    painter.drawPixmap(8 + i * 40, 12, Symbols::pixmap(named[i], 24, Style::purple(), QFont::Bold));
  }
  painter.end();
  // Every listed name must be contained and the counts must agree, so the list covers the whole
  // set.
  EXPECT_EQ(Symbols::names().size(), named.size());
  // An unknown name still yields a pixmap, but one with nothing inked.
  EXPECT_EQ(inked(Symbols::pixmap("no.such.symbol", 24, Style::ink()).toImage()), 0);
  QDir().mkpath(HARBRIX_SCREENSHOT_DIR);
  sheet.save(HARBRIX_SCREENSHOT_DIR "/symbols.png");
}

}  // namespace
}  // namespace harbrix
