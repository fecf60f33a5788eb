#include "ui/style.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "platform/bundle/bundle.h"
#include "ui/brand_fonts.h"
#include "ui_test_support.h"

namespace harbrix {
namespace {

namespace fs = std::filesystem;

TEST(StyleFont, PicksOneOfTheFourInterFacesByWeight) {
  testing::ensureApp();
  struct Case {
    FontWeight weight;
    QString style;  // the face's style as the font database names it
    int faceWeight;
  };
  // Weights without a face of their own take Regular, not some other Inter
  // install's Light or Black.
  const Case cases[] = {
      {FontWeight::ultraLight, "Regular", QFont::Normal},
      {FontWeight::thin, "Regular", QFont::Normal},
      {FontWeight::light, "Regular", QFont::Normal},
      {FontWeight::regular, "Regular", QFont::Normal},
      {FontWeight::medium, "Medium", QFont::Medium},
      {FontWeight::semibold, "Semi Bold", QFont::DemiBold},
      {FontWeight::bold, "Bold", QFont::Bold},
      {FontWeight::heavy, "Regular", QFont::Normal},
      {FontWeight::black, "Regular", QFont::Normal},
  };
  for (const Case& c : cases) {
    const QFont font = Style::font(20, c.weight);
    const QFontInfo face(font);
    SCOPED_TRACE(c.style.toStdString());
    EXPECT_EQ(face.family(), "Inter");
    EXPECT_EQ(face.styleName(), c.style);
    EXPECT_EQ(face.weight(), c.faceWeight);
    EXPECT_FALSE(face.italic());
    EXPECT_EQ(face.pixelSize(), 20);
  }
  // Sizes are fixed pixel sizes, rounded to whole pixels.
  EXPECT_EQ(Style::font(12, FontWeight::light).pixelSize(), 12);
  EXPECT_EQ(Style::font(22.4, FontWeight::regular).pixelSize(), 22);
}

// A bundle with the faces named as the app asks for them.
class FontBundle {
 public:
  FontBundle() { fs::create_directories(resources()); }
  fs::path path() const { return fs::path(dir_.path().toStdString()) / "Harbrix App.app"; }
  fs::path resources() const { return path() / "Contents" / "Resources"; }
  void copyFace(const std::string& suffix) {
    fs::copy_file(
        fs::path(HARBRIX_BUILD_BUNDLE) / "Contents" / "Resources" / ("Inter_" + suffix + ".ttf"),
        resources() / ("Inter_" + suffix + ".ttf"));
  }

 private:
  QTemporaryDir dir_;
};

TEST(BrandFonts, RegistersTheBundledFacesAndSkipsMissingOrBrokenOnes) {
  testing::ensureApp();
  const QList<int> all = BrandFonts::registerFonts(platform::Bundle(HARBRIX_BUILD_BUNDLE));
  ASSERT_EQ(all.size(), 4) << "the build places four Inter faces into the bundle";
  for (int id : all) {
    // Some faces also carry a legacy family name ("Inter Medium") after it.
    ASSERT_EQ(QFontDatabase::applicationFontFamilies(id).value(0), "Inter");
  }

  // One good face, one file that is no font, two missing: only the good one.
  FontBundle partial;
  partial.copyFace("600SemiBold");
  {
    std::ofstream broken(partial.resources() / "Inter_400Regular.ttf");
    broken << "not a font";
  }
  const QList<int> some = BrandFonts::registerFonts(platform::Bundle(partial.path()));
  ASSERT_EQ(some.size(), 1);
  EXPECT_EQ(QFontDatabase::applicationFontFamilies(some[0]).value(0), "Inter");

  FontBundle empty;
  EXPECT_TRUE(BrandFonts::registerFonts(platform::Bundle(empty.path())).isEmpty());
}

}  // namespace
}  // namespace harbrix
