#pragma once
// The help desk's screenshot chooser: the user picks a PNG, JPEG or WebP file
// and the app turns it into a JPEG small enough for the service.
//
// The preparation refuses cheaply before it spends memory: the file's size is
// checked before any byte is read, and the pixel size from the image's header
// before any pixel is decoded. The picture is then decoded once, straight to
// at most 1600 pixels on its longest side, turned upright by its orientation
// tag, and encoded as JPEG at quality 75.

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <optional>

class QWidget;

namespace harbrix {

class MacAppModel;
class RootViewState;

struct SupportPictureLimits {
  static constexpr qint64 kFileBytes = 10 * 1024 * 1024;
  static constexpr qint64 kSide = 40'000;
  static constexpr qint64 kArea = 40'000'000;
  static constexpr int kPreparedSide = 1600;
  static constexpr int kJpegQuality = 75;
  static constexpr qsizetype kPreparedBytes = 716'800;
};

// The one text of every refusal.
inline constexpr const char* kSupportPictureRefusal =
    "Choose a PNG, JPEG or WebP screenshot under 10 MB. Crop large images and try again.";

// The prepared JPEG of an image file of `fileSize` bytes whose bytes `read`
// returns (none when reading fails); none for a refusal. `read` is called
// only when the size is within the limit.
std::optional<QByteArray> prepareSupportPicture(
    std::optional<qint64> fileSize, const std::function<std::optional<QByteArray>()>& read);
// The same for the file at `path`.
std::optional<QByteArray> prepareSupportPicture(const QString& path);

// Attaches the picture prepared from `path` to the draft, or shows the
// refusal on the model's message line and leaves the draft's picture as it
// was. A success leaves the message line alone.
void attachSupportPicture(const QString& path, MacAppModel& model, RootViewState& state);

// Where the chooser opens: `lastFolder` (the folder of the file the user
// chose last) while it exists, else the user's Pictures folder while it
// exists, else the home folder. Never the process's working folder.
QString supportPictureFolder(const QString& lastFolder);

// Asks for one PNG, JPEG or WebP file in a modal dialog over `parent` that
// opens in supportPictureFolder(lastFolder), and attaches it; `lastFolder`
// becomes the chosen file's folder. A cancelled dialog changes nothing.
void chooseSupportPicture(QWidget* parent, MacAppModel& model, RootViewState& state,
                          QString& lastFolder);

}  // namespace harbrix
