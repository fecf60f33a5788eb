#pragma once
// One screenshot attached to a help-desk message: a spinner while it loads
// through the model, then a thumbnail that opens the picture in a sheet, or a
// retry button when the load failed.
//
// States, one load at a time:
//   loading    spinner; `picture` none, `failed` false
//   loaded     thumbnail ("Open screenshot"); `picture` holds the image
//   failed     "Screenshot unavailable. Retry"; a press adds one to `attempt`
//
// A load belongs to an identity: the signed-in account's id (0 without one),
// the image's id and `attempt`. The view starts a load when it is first shown
// and whenever the identity changes (a retry, another account); a new load
// cancels the one before, and a cancelled load changes nothing. Nothing is
// cached: every new view fetches its picture. Failures never reach the
// model's message line.

#include <QDialog>
#include <QImage>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>

#include "portal/mac_support_image.h"
#include "tasks/task.h"

class QAbstractButton;
class QPushButton;

namespace harbrix {

class ActivitySpinner;
class FittedImage;
class MacAppModel;

class MacSupportPictureView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kThumbnailWidth = 250;
  static constexpr int kThumbnailHeight = 260;

  MacSupportPictureView(MacAppModel& model, std::int64_t messageID, MacSupportImage image,
                        QWidget* parent = nullptr);
  ~MacSupportPictureView() override;

  std::int64_t messageID() const { return messageID_; }
  const MacSupportImage& image() const { return image_; }
  const std::optional<QImage>& picture() const { return picture_; }
  bool failed() const { return failed_; }
  int attempt() const { return attempt_; }
  // "<user id>-<image id>-<attempt>".
  QString identity() const;
  // The full-size sheet while it is open, else none.
  QDialog* sheet() const { return sheet_; }

 signals:
  // After every change of `picture` or `failed`.
  void stateChanged();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void followIdentity();
  void load();
  void showState();
  void openSheet();

  MacAppModel& model_;
  const std::int64_t messageID_;
  const MacSupportImage image_;
  std::optional<QImage> picture_;
  bool failed_ = false;
  int attempt_ = 0;

  // The identity of the load that runs or ran last; none before the first.
  std::optional<QString> loading_;
  TaskHandle task_;

  QAbstractButton* thumbnail_;
  FittedImage* thumbnailImage_;
  QPushButton* retry_;
  ActivitySpinner* spinner_;
  QDialog* sheet_ = nullptr;
};

}  // namespace harbrix
