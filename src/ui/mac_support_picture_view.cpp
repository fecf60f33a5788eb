/*
 * Shows one help-desk screenshot as a spinner, a thumbnail button or a retry button, chosen in
 * showState from picture_ and failed_. The first load waits for the first showEvent. After that,
 * each model change or retry compares identity() with loading_ and starts a new load only when
 * they differ. load cancels the previous task, resets the state and spawns a coroutine that
 * fetches through the model, decodes the bytes and writes back only if the view still exists. The
 * thumbnail opens a window-modal sheet with the full picture, one sheet at a time.
 */
#include "ui/mac_support_picture_view.h"

#include <QAbstractButton>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <utility>

#include "app/mac_app_model.h"
#include "tasks/cancellation_error.h"
#include "ui/activity_spinner.h"
#include "ui/fitted_image.h"
#include "ui/style.h"

namespace harbrix {

namespace {

// The sheet: 24 around, 360 to 900 wide and 400 to 900 high, 700 x 700 at first.
constexpr int kSheetPadding = 24;
constexpr QSize kSheetSmallest(360, 400);
constexpr QSize kSheetLargest(900, 900);
constexpr QSize kSheetIdeal(700, 700);

// A plain button whose label is the thumbnail.
class ThumbnailButton : public QAbstractButton {
 public:
  // The image is reparented into the button and ignores the mouse, so a click anywhere on the
  // picture reaches the button.
  ThumbnailButton(FittedImage* image, QWidget* parent) : QAbstractButton(parent), image_(image) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(QStringLiteral("Open screenshot"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    image_->setParent(this);
    image_->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(image_);
  }
  QSize sizeHint() const override { return image_->sizeHint(); }

 protected:
  // Empty on purpose: the button paints nothing of its own, and only the child image shows.
  void paintEvent(QPaintEvent*) override {}

 private:
  FittedImage* image_;
};

}  // namespace

MacSupportPictureView::MacSupportPictureView(MacAppModel& model, std::int64_t messageID,
                                             MacSupportImage image, QWidget* parent)
    : QWidget(parent),
      model_(model),
      messageID_(messageID),
      image_(std::move(image)),
      thumbnailImage_(new FittedImage(QSize(kThumbnailWidth, kThumbnailHeight))),
      retry_(new QPushButton(QStringLiteral("Screenshot unavailable. Retry"), this)),
      spinner_(new ActivitySpinner(this)) {
  // thumbnailImage_ was created without a parent in the initialiser list; the button takes
  // ownership of it here.
  thumbnail_ = new ThumbnailButton(thumbnailImage_, this);
  retry_->setAccessibleName(retry_->text());
  spinner_->setAccessibleName(QStringLiteral("Loading screenshot"));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(thumbnail_, 0, Qt::AlignHCenter);
  column->addWidget(retry_, 0, Qt::AlignHCenter);
  column->addWidget(spinner_, 0, Qt::AlignHCenter);

  connect(thumbnail_, &QAbstractButton::clicked, this, &MacSupportPictureView::openSheet);
  // Bumping attempt_ changes the identity, which is what makes followIdentity start a new load.
  connect(retry_, &QPushButton::clicked, this, [this] {
    ++attempt_;
    followIdentity();
  });
  // Every model change re-checks the identity, but only a change of signed-in user alters it;
  // other changes start nothing.
  connect(&model_, &MacAppModel::changed, this, &MacSupportPictureView::followIdentity);
  // At first picture_ is empty and failed_ is false, so the spinner is what shows.
  showState();
}

MacSupportPictureView::~MacSupportPictureView() {
  // Cancels a load that is still running; the coroutine also holds a guarded pointer, so it never
  // writes into a destroyed view.
  task_.cancel();
}

QString MacSupportPictureView::identity() const {
  // Without a session the user part is 0. Example: user 42, image id "img7" and attempt 1 give
  // "42-img7-1".
  const std::int64_t user = model_.session() ? model_.session()->user.id : 0;
  return QStringLiteral("%1-%2-%3").arg(user).arg(QString::fromStdString(image_.id)).arg(attempt_);
}

void MacSupportPictureView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show starts a load; later shows keep whatever was loaded or failed.
  if (!loading_) load();
}

void MacSupportPictureView::followIdentity() {
  // Before the first show nothing loads; the show starts the first load.
  if (loading_ && *loading_ != identity()) load();
}

void MacSupportPictureView::load() {
  task_.cancel();
  // loading_ is set before the spawn, so a model change during this load is compared with the new
  // identity and starts nothing.
  loading_ = identity();
  picture_.reset();
  failed_ = false;
  showState();

  // The coroutine may outlive the view, so it captures a guarded pointer and copies of the message
  // id and image instead of this.
  QPointer<MacSupportPictureView> self(this);
  MacAppModel* model = &model_;
  task_ = spawn([self, model, messageID = messageID_, image = image_]() -> Task<> {
    std::optional<QImage> picture;
    try {
      // Built outside the co_await: g++ 12 destroys a temporary argument there twice.
      Task<QByteArray> fetch = model->supportPicture(messageID, image);
      const QByteArray bytes = co_await std::move(fetch);
      // A cancelled task returns without touching the view, which stays as load left it.
      if (isCancelled()) co_return;
      QImage decoded;
      if (decoded.loadFromData(bytes)) picture = std::move(decoded);
    } catch (const CancellationError&) {
      co_return;
    } catch (...) {
      // Any other error that is not a cancellation leaves picture empty, and so ends below as a
      // failure.
      if (isCancelled()) co_return;
    }
    if (!self) co_return;
    if (picture) {
      self->picture_ = std::move(picture);
    } else {
      // Bytes that do not decode end as every other failure.
      self->failed_ = true;
    }
    self->showState();
  });
}

void MacSupportPictureView::showState() {
  if (picture_) thumbnailImage_->setImage(*picture_);
  thumbnail_->setVisible(picture_.has_value());
  retry_->setVisible(!picture_ && failed_);
  spinner_->setVisible(!picture_ && !failed_);
  emit stateChanged();
}

void MacSupportPictureView::openSheet() {
  // Only one sheet at a time; sheet_ goes back to null when the dialog is destroyed.
  if (sheet_ != nullptr) return;
  sheet_ = new QDialog(window(), Qt::Sheet);
  // Closing deletes the dialog; the destroyed connection below then clears sheet_.
  sheet_->setAttribute(Qt::WA_DeleteOnClose);
  sheet_->setWindowModality(Qt::WindowModal);
  sheet_->setMinimumSize(kSheetSmallest);
  sheet_->setMaximumSize(kSheetLargest);
  sheet_->resize(kSheetIdeal);
  // A window of its own: it takes the window's white and its text.
  QPalette white = sheet_->palette();
  white.setColor(QPalette::Window, Qt::white);
  white.setColor(QPalette::WindowText, Style::ink());
  sheet_->setPalette(white);
  sheet_->setFont(Style::font(14, FontWeight::regular));
  sheet_->setAutoFillBackground(true);

  // A centred stack: the button over the picture, the two together in the
  // middle of the sheet, the picture as large as the rest of the sheet allows.
  auto* column = new QVBoxLayout(sheet_);
  column->setContentsMargins(kSheetPadding, kSheetPadding, kSheetPadding, kSheetPadding);
  column->addStretch(1);
  auto* close = new QPushButton(QStringLiteral("Close screenshot"), sheet_);
  close->setAccessibleName(close->text());
  column->addWidget(close, 0, Qt::AlignHCenter);
  // Without a picture, the sheet holds only the close button between the stretches.
  if (picture_) {
    auto* full = new FittedImage(kSheetLargest, sheet_);
    full->setAccessibleName(QStringLiteral("Screenshot"));
    full->setAlignment(Qt::AlignCenter);
    full->setImage(*picture_);
    column->addWidget(full);
  }
  column->addStretch(1);
  connect(close, &QPushButton::clicked, sheet_, &QDialog::close);
  connect(sheet_, &QObject::destroyed, this, [this] { sheet_ = nullptr; });
  // open() shows the sheet window-modal and returns at once, without a nested event loop.
  sheet_->open();
}

}  // namespace harbrix
