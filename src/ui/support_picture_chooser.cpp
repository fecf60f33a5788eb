#include "ui/support_picture_chooser.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QStandardPaths>
#include <cmath>

#include "app/mac_app_model.h"
#include "ui/root_view_state.h"

namespace harbrix {

namespace {

using Limits = SupportPictureLimits;

// Decoders the chooser lets loose on a file: the three formats it offers,
// whatever the file's name says.
bool acceptedFormat(const QByteArray& format) {
  return format == "png" || format == "jpeg" || format == "jpg" || format == "webp";
}

// Qt refuses to decode into more than a process-wide amount of memory, by
// default less than the largest accepted area needs. For the one decode here
// the limit is what that area takes at 8 bytes a pixel (16-bit channels).
class DecodeAllowance {
 public:
  DecodeAllowance() : previous_(QImageReader::allocationLimit()) {
    constexpr qint64 kBytesPerPixel = 8;
    constexpr int kNeeded = int(Limits::kArea * kBytesPerPixel / (1024 * 1024) + 1);
    if (previous_ != 0 && previous_ < kNeeded) QImageReader::setAllocationLimit(kNeeded);
  }
  ~DecodeAllowance() { QImageReader::setAllocationLimit(previous_); }
  DecodeAllowance(const DecodeAllowance&) = delete;
  DecodeAllowance& operator=(const DecodeAllowance&) = delete;

 private:
  int previous_;
};

bool withinBounds(const QSize& size) {
  const qint64 width = size.width();
  const qint64 height = size.height();
  return width > 0 && height > 0 && width <= Limits::kSide && height <= Limits::kSide &&
         width * height <= Limits::kArea;
}

// The stored size brought to at most the prepared side on its longest side;
// never enlarged, never below one pixel.
QSize preparedSize(const QSize& stored) {
  const int longest = qMax(stored.width(), stored.height());
  if (longest <= Limits::kPreparedSide) return stored;
  const double scale = double(Limits::kPreparedSide) / longest;
  return QSize(qMax(1, int(std::lround(stored.width() * scale))),
               qMax(1, int(std::lround(stored.height() * scale))));
}

std::optional<QByteArray> prepareBytes(QByteArray bytes) {
  QBuffer source(&bytes);
  if (!source.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&source);
  reader.setDecideFormatFromContent(true);
  if (!acceptedFormat(reader.format())) return std::nullopt;
  // The header's size, before the orientation is applied; the bounds are the
  // same either way round.
  const QSize stored = reader.size();
  if (!withinBounds(stored)) return std::nullopt;

  reader.setAutoTransform(true);
  reader.setScaledSize(preparedSize(stored));
  QImage image;
  {
    const DecodeAllowance allowance;
    image = reader.read();
  }
  if (image.isNull()) return std::nullopt;
  // Qt scales in its own pass when a decoder cannot; make sure of the bound.
  if (qMax(image.width(), image.height()) > Limits::kPreparedSide) {
    image = image.scaled(Limits::kPreparedSide, Limits::kPreparedSide, Qt::KeepAspectRatio,
                         Qt::SmoothTransformation);
  }

  QByteArray jpeg;
  QBuffer target(&jpeg);
  if (!target.open(QIODevice::WriteOnly)) return std::nullopt;
  QImageWriter writer(&target, "jpeg");
  writer.setQuality(Limits::kJpegQuality);
  if (!writer.write(image.convertToFormat(QImage::Format_RGB32))) return std::nullopt;
  if (jpeg.isEmpty() || jpeg.size() > Limits::kPreparedBytes) return std::nullopt;
  return jpeg;
}

}  // namespace

std::optional<QByteArray> prepareSupportPicture(
    std::optional<qint64> fileSize, const std::function<std::optional<QByteArray>()>& read) {
  if (!fileSize || *fileSize < 0 || *fileSize > Limits::kFileBytes) return std::nullopt;
  std::optional<QByteArray> bytes = read();
  // The file may have grown since its size was read.
  if (!bytes || bytes->size() > Limits::kFileBytes) return std::nullopt;
  return prepareBytes(std::move(*bytes));
}

std::optional<QByteArray> prepareSupportPicture(const QString& path) {
  const QFileInfo info(path);
  std::optional<qint64> size;
  if (info.isFile()) size = info.size();
  return prepareSupportPicture(size, [&path]() -> std::optional<QByteArray> {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // One byte past the limit is enough to tell a file that grew.
    QByteArray bytes = file.read(Limits::kFileBytes + 1);
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    return bytes;
  });
}

void attachSupportPicture(const QString& path, MacAppModel& model, RootViewState& state) {
  std::optional<QByteArray> picture = prepareSupportPicture(path);
  if (!picture) {
    model.showMessage(kSupportPictureRefusal);
    return;
  }
  state.setSupportPicture(std::move(picture));
}

QString supportPictureFolder(const QString& lastFolder) {
  const auto existing = [](const QString& folder) {
    return !folder.isEmpty() && QFileInfo(folder).isDir();
  };
  if (existing(lastFolder)) return lastFolder;
  // The user's Pictures folder as the desktop names it (XDG_PICTURES_DIR in
  // user-dirs.dirs, else ~/Pictures), when it is there.
  const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (existing(pictures)) return pictures;
  return QDir::homePath();
}

void chooseSupportPicture(QWidget* parent, MacAppModel& model, RootViewState& state,
                          QString& lastFolder) {
  const QString path = QFileDialog::getOpenFileName(
      parent, QStringLiteral("Attach screenshot"), supportPictureFolder(lastFolder),
      QStringLiteral("Images (*.png *.PNG *.jpg *.JPG *.jpeg *.JPEG *.webp *.WEBP)"));
  if (path.isEmpty()) return;
  lastFolder = QFileInfo(path).absolutePath();
  attachSupportPicture(path, model, state);
}

}  // namespace harbrix
