// The screenshot chooser's preparation on real image files: the size and
// pixel bounds, the scaling, the orientation, the formats and the cap.

#include "ui/support_picture_chooser.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <functional>
#include <optional>

#include "ui_test_support.h"

namespace harbrix {
namespace {

using Limits = SupportPictureLimits;

QByteArray encode(const QImage& image, const char* format, int quality = -1) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  if (quality >= 0) writer.setQuality(quality);
  EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
  return bytes;
}

// A two-colour palette image: cheap to make and to store at any size.
QImage plain(int width, int height) {
  QImage image(width, height, QImage::Format_Indexed8);
  image.setColorTable({qRgb(40, 90, 200), qRgb(250, 250, 250)});
  image.fill(0);
  return image;
}

// Left half red, right half blue.
QImage halves(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::blue);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width / 2; ++x) image.setPixel(x, y, qRgb(255, 0, 0));
  }
  return image;
}

// `jpeg` with an Exif block right after the start marker whose only tag is
// the orientation.
QByteArray withOrientation(const QByteArray& jpeg, quint16 orientation) {
  QByteArray tiff("MM\x00\x2A\x00\x00\x00\x08", 8);
  tiff += QByteArray("\x00\x01", 2);                          // one entry
  tiff += QByteArray("\x01\x12\x00\x03\x00\x00\x00\x01", 8);  // orientation, SHORT, 1
  tiff += char(orientation >> 8);
  tiff += char(orientation & 0xff);
  tiff += QByteArray("\x00\x00", 2);
  tiff += QByteArray("\x00\x00\x00\x00", 4);  // no next directory
  const QByteArray payload = QByteArray("Exif\x00\x00", 6) + tiff;
  const int length = payload.size() + 2;
  QByteArray segment("\xFF\xE1", 2);
  segment += char(length >> 8);
  segment += char(length & 0xff);
  segment += payload;
  return jpeg.left(2) + segment + jpeg.mid(2);
}

QImage decoded(const QByteArray& jpeg) {
  QBuffer buffer;
  buffer.setData(jpeg);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  EXPECT_EQ(reader.format(), QByteArray("jpeg"));
  return reader.read();
}

bool near(QRgb pixel, QRgb expected) {
  return qAbs(qRed(pixel) - qRed(expected)) < 40 && qAbs(qGreen(pixel) - qGreen(expected)) < 40 &&
         qAbs(qBlue(pixel) - qBlue(expected)) < 40;
}

class SupportPictureChooserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    ASSERT_TRUE(folder.isValid());
  }
  QString write(const QString& name, const QByteArray& bytes) {
    const QString path = folder.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_EQ(file.write(bytes), bytes.size());
    return path;
  }
  QTemporaryDir folder;
};

TEST_F(SupportPictureChooserTest, PixelBoundsAndTheScaledSize) {
  struct Case {
    int width;
    int height;
    std::optional<QSize> prepared;  // none: refused
  };
  const std::vector<Case> cases = {
      {800, 600, QSize(800, 600)},      // small pictures are not enlarged
      {1600, 1600, QSize(1600, 1600)},  // exactly the prepared side
      {3200, 1800, QSize(1600, 900)},   // longest side brought to 1600
      {1800, 3200, QSize(900, 1600)},   // also when it is the height
      {8000, 5000, QSize(1600, 1000)},  // exactly the largest area
      {40000, 1, QSize(1600, 1)},       // the largest side, kept one pixel high
      {8001, 5000, std::nullopt},       // one column over the area
      {40001, 1, std::nullopt},         // one pixel over the side
      {1, 40001, std::nullopt},         // in either direction
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.width) + " x " + ::testing::PrintToString(c.height));
    const QString path = write(QStringLiteral("%1x%2.png").arg(c.width).arg(c.height),
                               encode(plain(c.width, c.height), "png"));
    const std::optional<QByteArray> jpeg = prepareSupportPicture(path);
    ASSERT_EQ(jpeg.has_value(), c.prepared.has_value());
    if (!jpeg) continue;
    EXPECT_LE(jpeg->size(), Limits::kPreparedBytes);
    EXPECT_EQ(decoded(*jpeg).size(), *c.prepared);
  }
}

// The size decides before a byte is read; a file that grew since is caught
// by what was read.
TEST_F(SupportPictureChooserTest, FileSizeIsCheckedBeforeReading) {
  const QByteArray png = encode(halves(64, 48), "png");
  // PNG readers stop at the image's end; the padding only makes the size.
  const QByteArray exact = png + QByteArray(Limits::kFileBytes - png.size(), '\0');
  struct Case {
    const char* name;
    std::optional<qint64> size;
    std::optional<QByteArray> bytes;
    bool read;
    bool prepared;
  };
  const std::vector<Case> cases = {
      {"exactly 10 MiB", Limits::kFileBytes, exact, true, true},
      {"a small file", png.size(), png, true, true},
      {"one byte more", Limits::kFileBytes + 1, exact + '\0', false, false},
      {"no size", std::nullopt, png, false, false},
      {"grew past the limit after its size was read", png.size(), exact + '\0', true, false},
      {"read fails", png.size(), std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    const auto jpeg = prepareSupportPicture(c.size, [&]() -> std::optional<QByteArray> {
      ++reads;
      return c.bytes;
    });
    EXPECT_EQ(reads, c.read ? 1 : 0);
    EXPECT_EQ(jpeg.has_value(), c.prepared);
  }

  // The same boundary through the file system.
  EXPECT_TRUE(prepareSupportPicture(write(QStringLiteral("exact.png"), exact)).has_value());
  EXPECT_FALSE(prepareSupportPicture(write(QStringLiteral("over.png"), exact + '\0')).has_value());
  EXPECT_FALSE(prepareSupportPicture(folder.filePath(QStringLiteral("missing.png"))).has_value());
  EXPECT_FALSE(prepareSupportPicture(folder.path()).has_value());
}

TEST_F(SupportPictureChooserTest, OrientationTagIsAppliedSoThePictureArrivesUpright) {
  // Stored lying on its side: red left, blue right, tagged "turn a quarter
  // clockwise to view" (6); upright it is tall, red on top.
  const QByteArray stored = withOrientation(encode(halves(200, 100), "jpeg", 95), 6);
  const auto jpeg = prepareSupportPicture(write(QStringLiteral("rotated.jpg"), stored));
  ASSERT_TRUE(jpeg.has_value());
  const QImage upright = decoded(*jpeg);
  ASSERT_EQ(upright.size(), QSize(100, 200));
  EXPECT_TRUE(near(upright.pixel(50, 40), qRgb(255, 0, 0)));
  EXPECT_TRUE(near(upright.pixel(50, 160), qRgb(0, 0, 255)));

  // Control: without the tag the same picture stays as stored.
  const auto untagged = prepareSupportPicture(
      write(QStringLiteral("plain.jpg"), encode(halves(200, 100), "jpeg", 95)));
  ASSERT_TRUE(untagged.has_value());
  EXPECT_EQ(decoded(*untagged).size(), QSize(200, 100));

  // A large tagged picture is scaled and turned in the same step.
  const QByteArray large = withOrientation(encode(halves(3200, 2000), "jpeg", 90), 6);
  const auto scaled = prepareSupportPicture(write(QStringLiteral("large.jpg"), large));
  ASSERT_TRUE(scaled.has_value());
  const QImage scaledUpright = decoded(*scaled);
  EXPECT_EQ(scaledUpright.size(), QSize(1000, 1600));
  EXPECT_TRUE(near(scaledUpright.pixel(500, 300), qRgb(255, 0, 0)));
}

TEST_F(SupportPictureChooserTest, FormatsAreTakenByContentAndOnlyTheThreeOffered) {
  ASSERT_TRUE(QImageWriter::supportedImageFormats().contains("webp"))
      << "the WebP image plugin (qt6-image-formats-plugins) is missing";
  struct Case {
    const char* name;
    QByteArray bytes;
    std::optional<QSize> prepared;
  };
  const QImage image = halves(2000, 1000);
  const std::vector<Case> cases = {
      {"shot.webp", encode(image, "webp", 90), QSize(1600, 800)},
      {"shot.png", encode(image, "png"), QSize(1600, 800)},
      {"shot.jpeg", encode(image, "jpeg", 90), QSize(1600, 800)},
      {"named.png", encode(image, "jpeg", 90), QSize(1600, 800)},  // the name does not decide
      {"bitmap.png", encode(halves(20, 10), "bmp"), std::nullopt},
      {"notes.png", QByteArray("just some text, not a picture\n"), std::nullopt},
      {"empty.png", QByteArray(), std::nullopt},
      {"cut.png", encode(image, "png").left(200), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto jpeg = prepareSupportPicture(write(QString::fromLatin1(c.name), c.bytes));
    ASSERT_EQ(jpeg.has_value(), c.prepared.has_value());
    if (jpeg) {
      EXPECT_EQ(decoded(*jpeg).size(), *c.prepared);
    }
  }
}

// Noise does not compress: its prepared JPEG is over the cap and refused,
// while a calm picture of the same size passes.
TEST_F(SupportPictureChooserTest, PreparedJpegOverTheCapIsRefused) {
  QImage noise(1600, 1600, QImage::Format_RGB32);
  QRandomGenerator random(19);
  for (int y = 0; y < noise.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(noise.scanLine(y));
    for (int x = 0; x < noise.width(); ++x) line[x] = 0xff000000u | (random.generate() & 0xffffffu);
  }
  const QByteArray png = encode(noise, "png");
  ASSERT_LE(png.size(), Limits::kFileBytes);
  // What the chooser would send is over the cap at its quality.
  ASSERT_GT(encode(noise, "jpeg", Limits::kJpegQuality).size(), Limits::kPreparedBytes);
  EXPECT_FALSE(prepareSupportPicture(write(QStringLiteral("noise.png"), png)).has_value());
  EXPECT_TRUE(
      prepareSupportPicture(write(QStringLiteral("calm.png"), encode(halves(1600, 1600), "png")))
          .has_value());
}

}  // namespace
}  // namespace harbrix

namespace harbrix {
namespace {

// Where the chooser opens, in a home of the test's own: the folder of the
// screenshot chosen last while it is there, else the Pictures folder the
// desktop names (user-dirs.dirs, else ~/Pictures) while it is there, else the
// home folder; never the process's working folder.
TEST(SupportPictureFolder, LastChosenElsePicturesElseHome) {
  testing::ensureApp();
  const testing::ScratchHome home;
  const QString working = QDir::currentPath();
  ASSERT_NE(working, home.path());
  const auto userDirs = [&](const QString& pictures) {
    QFile file(QDir(home.folder(QStringLiteral(".config"))).filePath("user-dirs.dirs"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QStringLiteral("XDG_PICTURES_DIR=\"$HOME/%1\"\n").arg(pictures).toUtf8());
  };

  EXPECT_EQ(supportPictureFolder(QString()), home.path()) << "no Pictures folder";
  userDirs(QStringLiteral("Bilder"));
  EXPECT_EQ(supportPictureFolder(QString()), home.path()) << "a named folder that is not there";
  const QString named = home.folder(QStringLiteral("Bilder"));
  EXPECT_EQ(supportPictureFolder(QString()), named);
  QFile::remove(QDir(home.path()).filePath(".config/user-dirs.dirs"));
  const QString pictures = home.folder(QStringLiteral("Pictures"));
  EXPECT_EQ(supportPictureFolder(QString()), pictures) << "no user-dirs.dirs";

  const QString last = home.folder(QStringLiteral("Desktop/shots"));
  EXPECT_EQ(supportPictureFolder(last), last);
  ASSERT_TRUE(QDir(last).removeRecursively());
  EXPECT_EQ(supportPictureFolder(last), pictures) << "the last folder is gone";
  EXPECT_EQ(QDir::currentPath(), working);
}

}  // namespace
}  // namespace harbrix
