// The support picture view on a real model: loading by identity, the retry
// after a failure, undecodable bytes, another account, and the sheet.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QPushButton>

#include "page_fixture.h"
#include "ui/activity_spinner.h"
#include "ui/mac_support_picture_view.h"

namespace harbrix {
namespace {

using testing::findByAccessibleName;
using testing::run;
using testing::waitUntil;

class SupportPictureViewTest : public testing::PageFixture {
 protected:
  // A signed-in model whose conversation has one answer with a screenshot.
  void SetUp() override {
    PageFixture::SetUp();
    session = storedAccount();
    started();
    service.clearRequests();
    // Built outside a co_await: g++ 12 destroys temporary arguments there twice.
    Task<bool> sending = model->send("Hello", std::nullopt);
    ASSERT_TRUE(run([&]() -> Task<> { EXPECT_TRUE(co_await std::move(sending)); }()));
    ASSERT_TRUE(model->ticket());
    QImage image(480, 300, QImage::Format_RGB32);
    image.fill(QColor(79, 70, 229));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "jpeg").write(image);
    service.addSupportReply(session.user.id, model->ticket()->id, "Here it is",
                            bytes.toStdString());
    ASSERT_TRUE(run(model->openHelp()));
    const auto& reply = model->ticket()->replies.back();
    ASSERT_TRUE(reply.attachments && reply.attachments->size() == 1);
    messageID = reply.id;
    image_ = reply.attachments->front();
  }

  MacSupportPictureView* makeView() {
    view = new MacSupportPictureView(*model, messageID, image_);
    return view;
  }
  void showView() { show(view, 24); }
  int pictureRequests() const {
    int n = 0;
    for (const auto& request : service.requests()) {
      n += request.path.find("/support/images/") != std::string::npos ? 1 : 0;
    }
    return n;
  }
  // Which of the three states shows.
  std::string shownState() {
    auto visible = [&](const char* name) {
      QWidget* w = findByAccessibleName(view, name);
      return w != nullptr && w->isVisibleTo(view);
    };
    const bool thumb = visible("Open screenshot");
    const bool retry = visible("Screenshot unavailable. Retry");
    const bool spin = visible("Loading screenshot");
    if (thumb + retry + spin != 1) return "several";
    return thumb ? "thumbnail" : retry ? "retry" : "progress";
  }

  MacSession session;
  std::int64_t messageID = 0;
  MacSupportImage image_;
  MacSupportPictureView* view = nullptr;
};

TEST_F(SupportPictureViewTest, RetryAfterAFailureLoadsAgainUnderANewIdentity) {
  makeView();
  const QString prefix =
      QStringLiteral("%1-%2-").arg(session.user.id).arg(QString::fromStdString(image_.id));
  EXPECT_EQ(view->identity(), prefix + "0");
  service.clearRequests();
  EXPECT_EQ(pictureRequests(), 0) << "nothing loads before the view is shown";

  service.script({.status = 503});
  showView();
  EXPECT_EQ(shownState(), "progress");
  const QImage loading = testing::screenshot(*host, "support-picture-loading");
  // The spinner fits the window: no scroll bar at its right edge.
  EXPECT_EQ(testing::paintedPixels(loading, QRect(loading.width() - 20, 0, 20, loading.height())),
            0);
  ASSERT_TRUE(waitUntil([&] { return view->failed(); }));
  EXPECT_EQ(shownState(), "retry");
  EXPECT_EQ(model->error(), std::nullopt) << "failures stay in the view";
  testing::screenshot(*host, "support-picture-failed");

  findByAccessibleName<QPushButton>(view, "Screenshot unavailable. Retry")->click();
  EXPECT_EQ(view->attempt(), 1);
  EXPECT_EQ(view->identity(), prefix + "1");
  EXPECT_EQ(shownState(), "progress") << "the new load shows progress first";
  ASSERT_TRUE(waitUntil([&] { return view->picture().has_value(); }));
  EXPECT_EQ(shownState(), "thumbnail");
  EXPECT_EQ(view->picture()->size(), QSize(480, 300));
  EXPECT_EQ(pictureRequests(), 2) << "one load per identity";
  testing::screenshot(*host, "support-picture-loaded");

  // Model changes that keep the identity start nothing.
  model->setPage(MacAppModel::Page::help);
  EXPECT_EQ(pictureRequests(), 2);
  EXPECT_EQ(shownState(), "thumbnail");
}

TEST_F(SupportPictureViewTest, BytesThatDoNotDecodeEndInTheRetryButton) {
  const std::string base64 = QByteArray("certainly not a JPEG").toBase64().toStdString();
  service.script(
      {.body = nlohmann::json{{"media_type", "image/jpeg"}, {"data_base64", base64}}.dump()});
  makeView();
  showView();
  ASSERT_TRUE(waitUntil([&] { return view->failed(); }));
  EXPECT_EQ(shownState(), "retry");
  EXPECT_EQ(view->picture(), std::nullopt);
}

TEST_F(SupportPictureViewTest, AnotherAccountStartsANewLoad) {
  makeView();
  showView();
  ASSERT_TRUE(waitUntil([&] { return view->picture().has_value(); }));
  // Signed out: the identity's account part becomes 0 and the view loads
  // again, which the model refuses without an account.
  ASSERT_TRUE(run(model->deleteAccount()));
  ASSERT_EQ(model->session(), std::nullopt);
  EXPECT_EQ(view->identity(), QStringLiteral("0-%1-0").arg(QString::fromStdString(image_.id)));
  ASSERT_TRUE(waitUntil([&] { return view->failed(); }));
  EXPECT_EQ(view->picture(), std::nullopt);
}

TEST_F(SupportPictureViewTest, TheThumbnailOpensTheFullSizeSheet) {
  makeView();
  showView();
  ASSERT_TRUE(waitUntil([&] { return view->picture().has_value(); }));
  EXPECT_EQ(view->sheet(), nullptr);
  findByAccessibleName<QAbstractButton>(view, "Open screenshot")->click();
  QDialog* sheet = view->sheet();
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(waitUntil([&] { return sheet->isVisible(); }));
  EXPECT_EQ(sheet->size(), QSize(700, 700));
  EXPECT_EQ(sheet->minimumSize(), QSize(360, 400));
  EXPECT_EQ(sheet->maximumSize(), QSize(900, 900));
  const QImage shot = testing::screenshot(*sheet, "support-picture-sheet");
  // A centred stack: the button and the picture below it sit together in the
  // middle of the sheet, the picture as wide as the sheet within its padding.
  auto* close = findByAccessibleName<QPushButton>(sheet, "Close screenshot");
  ASSERT_NE(close, nullptr);
  const int column = sheet->width() / 2 + 40;  // beside the button's text
  int top = -1;
  int bottom = -1;
  for (int y = 0; y < shot.height(); ++y) {
    if (shot.pixelColor(column, y) == QColor(Qt::white)) continue;
    if (top < 0) top = y;
    bottom = y;
  }
  EXPECT_EQ(top, close->geometry().top());
  EXPECT_NEAR((top + bottom) / 2.0, sheet->height() / 2.0, 1.5);
  const int middle = (close->geometry().bottom() + bottom) / 2;
  EXPECT_NEAR(shot.pixelColor(26, middle).blue(), 229, 8);
  EXPECT_NEAR(shot.pixelColor(sheet->width() - 27, middle).blue(), 229, 8);
  EXPECT_EQ(shot.pixelColor(22, middle), QColor(Qt::white));
  EXPECT_NEAR(close->geometry().center().x(), sheet->width() / 2, 1);
  close->click();
  ASSERT_TRUE(waitUntil([&] { return view->sheet() == nullptr; }));
}

}  // namespace
}  // namespace harbrix
