// The help page on a real model: the conversation as bubbles and picture
// views, the composer bound to the root view's draft, and the send rule that
// clears the draft only when nothing changed while the send ran.

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QImage>
#include <QImageWriter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtMath>

#include "page_fixture.h"
#include "ui/fitted_image.h"
#include "ui/help_page.h"
#include "ui/mac_support_picture_view.h"
#include "ui/message_bubble.h"
#include "ui/style.h"
#include "ui/support_picture_chooser.h"

namespace harbrix {
namespace {

using testing::findByAccessibleName;
using testing::flushTasks;
using testing::run;
using testing::waitUntil;
using Script = PortalTestService::Script;

QByteArray jpeg(const QColor& colour, QSize size = QSize(320, 200)) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter(&buffer, "jpeg").write(image);
  return bytes;
}

TEST(HelpPageRules, SendIsEnabledWithSomethingToSendAndNothingRunning) {
  struct Case {
    bool busy;
    QString draft;
    bool picture;
    bool enabled;
    QString sent;
  };
  const std::vector<Case> cases = {
      {false, "Hello", false, true, "Hello"},
      {false, "  Hello \n", false, true, "  Hello \n"},  // sent as typed; the model trims
      {false, "", false, false, "Screenshot"},
      {false, " \n\t ", false, false, "Screenshot"},
      {false, "", true, true, "Screenshot"},
      {false, "\u2003\n", true, true, "Screenshot"},  // white space of any kind
      {true, "Hello", true, false, "Hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.draft.toStdString());
    EXPECT_EQ(canSendHelpMessage(c.busy, c.draft, c.picture), c.enabled);
    EXPECT_EQ(helpMessageText(c.draft), c.sent);
  }
  // A message drawn as the user's own: every direction but exactly "admin".
  EXPECT_FALSE(isOwnMessage("admin"));
  for (const char* direction : {"Admin", "ADMIN", "user", "support", ""}) {
    EXPECT_TRUE(isOwnMessage(direction)) << direction;
  }
}

class HelpPageTest : public testing::PageFixture {
 protected:
  HelpPage* openPage() {
    page = new HelpPage(*model, state);
    show(page, 24);
    return page;
  }
  template <typename T = QWidget>
  T* find(const QString& name) {
    T* found = findByAccessibleName<T>(host.get(), name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
  }
  bool shown(QWidget* widget) { return widget != nullptr && widget->isVisibleTo(host.get()); }
  // The help-desk posts the service received: new conversations and replies.
  std::vector<PortalTestService::Request> posts() const {
    std::vector<PortalTestService::Request> found;
    for (const auto& request : service.requests()) {
      if (request.method == "POST" && request.path.find("/support/") != std::string::npos) {
        found.push_back(request);
      }
    }
    return found;
  }
  // Waits for the send started by a click to reach the service and end.
  void awaitPost(std::size_t count) {
    ASSERT_TRUE(waitUntil([&] { return posts().size() == count && !model->busy(); }));
    flushTasks();
  }
  QPushButton* sendButton() { return find<QPushButton>("Send message"); }

  HelpPage* page = nullptr;
};

TEST_F(HelpPageTest, EmptyConversationAndTheComposersEnabling) {
  storedAccount();
  started();
  service.setCapabilities({{"images", false}, {"max_image_bytes", 716800}});
  ASSERT_TRUE(run(model->openHelp()));
  openPage();

  EXPECT_TRUE(shown(find<QLabel>("How can we help?")));
  EXPECT_FALSE(shown(find("Attach screenshot"))) << "the service takes no images";
  EXPECT_FALSE(shown(find("Attached screenshot")));
  EXPECT_FALSE(shown(find("Remove screenshot")));
  auto* composer = find<QPlainTextEdit>("Message to Help Desk");
  EXPECT_FALSE(sendButton()->isEnabled());

  composer->setPlainText(QStringLiteral(" \n "));
  EXPECT_EQ(state.message(), " \n ");
  EXPECT_FALSE(sendButton()->isEnabled());
  composer->setPlainText(QStringLiteral("My VPN drops"));
  EXPECT_EQ(state.message(), "My VPN drops");
  EXPECT_TRUE(sendButton()->isEnabled());
  // The draft lives in the root view: a new page shows it.
  state.setMessage(QStringLiteral("Written elsewhere"));
  EXPECT_EQ(composer->toPlainText(), "Written elsewhere");
  const QImage empty = testing::screenshot(*host, "help-page-empty");
  // The page fits the window: no scroll bar at its right edge.
  EXPECT_EQ(testing::paintedPixels(empty, QRect(empty.width() - 20, 0, 20, empty.height())), 0);
  // The editor at its 110, the padding of 6 around it, the outline around
  // that: a box 122 high whose first and last rows are the outline's colour.
  const QRect box = testing::rectIn(*composer->parentWidget(), *host);
  EXPECT_EQ(composer->height(), 110);
  EXPECT_EQ(composer->geometry(), composer->parentWidget()->rect().adjusted(6, 6, -6, -6));
  EXPECT_EQ(box.height(), 122);
  const int middle = box.center().x();
  EXPECT_EQ(empty.pixelColor(middle, box.top()), Style::line());
  EXPECT_EQ(empty.pixelColor(middle, box.bottom()), Style::line());
  EXPECT_EQ(empty.pixelColor(middle, box.top() - 1), QColor(Qt::white));
  EXPECT_EQ(empty.pixelColor(middle, box.bottom() + 1), QColor(Qt::white));

  // Images allowed: the attach button appears.
  service.setCapabilities({{"images", true}, {"max_image_bytes", 716800}});
  ASSERT_TRUE(run(model->openHelp()));
  EXPECT_TRUE(shown(find("Attach screenshot")));

  // A picture alone enables sending; bytes that do not decode stay attached
  // without a preview.
  state.setMessage(QString());
  state.setSupportPicture(jpeg(Qt::darkCyan));
  EXPECT_TRUE(shown(find("Attached screenshot")));
  EXPECT_TRUE(shown(find("Remove screenshot")));
  EXPECT_TRUE(sendButton()->isEnabled());
  EXPECT_LE(find<FittedImage>("Attached screenshot")->height(), 100);
  testing::screenshot(*host, "help-page-composer-with-screenshot");
  find<QPushButton>("Remove screenshot")->click();
  EXPECT_EQ(state.supportPicture(), std::nullopt);
  state.setSupportPicture(QByteArray("not a picture"));
  EXPECT_FALSE(shown(find("Attached screenshot")));
  EXPECT_FALSE(shown(find("Remove screenshot")));
  EXPECT_TRUE(sendButton()->isEnabled());
}

// Each case starts a send from the composer, changes the draft (or not)
// before the send ends, and checks what the composer holds afterwards.
TEST_F(HelpPageTest, ASendClearsTheDraftOnlyWhenItIsUnchanged) {
  storedAccount();
  started();
  ASSERT_TRUE(run(model->openHelp()));
  ASSERT_TRUE(model->supportImagesEnabled());
  openPage();

  const QByteArray first = jpeg(Qt::red);
  const QByteArray second = jpeg(Qt::blue);
  struct Case {
    const char* name;
    QString draft;
    std::optional<QByteArray> picture;
    std::function<void(RootViewState&)> meanwhile;
    bool fails;
    QString sentText;
    QString draftAfter;
    std::optional<QByteArray> pictureAfter;
  };
  const std::vector<Case> cases = {
      {"unchanged", "Hello", std::nullopt, nullptr, false, "Hello", "", std::nullopt},
      {"a picture and only white space", " \n", first, nullptr, false, "Screenshot", "",
       std::nullopt},
      {"text edited while sending", "First", first,
       [](RootViewState& s) { s.setMessage(QStringLiteral("First, and more")); }, false, "First",
       "First, and more", first},
      {"picture replaced while sending", "Look", first,
       [&](RootViewState& s) { s.setSupportPicture(second); }, false, "Look", "Look", second},
      {"picture removed while sending", "Look again", first,
       [](RootViewState& s) { s.setSupportPicture(std::nullopt); }, false, "Look again",
       "Look again", std::nullopt},
      {"the service fails", "Still here", first, nullptr, true, "Still here", "Still here", first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.setMessage(c.draft);
    state.setSupportPicture(c.picture);
    // The reply itself fails: a picture the page loads meanwhile is answered as usual.
    if (c.fails) service.script({.status = 500, .path = "/reply"});
    const std::size_t before = posts().size();
    ASSERT_TRUE(sendButton()->isEnabled());
    sendButton()->click();
    if (c.meanwhile) c.meanwhile(state);
    awaitPost(before + 1);
    const auto body = posts().back().json();
    EXPECT_EQ(QString::fromStdString(body["message"].get<std::string>()), c.sentText.trimmed());
    EXPECT_EQ(body.contains("image"), c.picture.has_value());
    EXPECT_EQ(state.message(), c.draftAfter);
    EXPECT_EQ(state.supportPicture(), c.pictureAfter);
    EXPECT_EQ(model->error().has_value(), c.fails);
  }
}

TEST_F(HelpPageTest, ConversationShowsMessagesInOrderAndOnlyValidPictures) {
  storedAccount();
  started();
  const std::string valid(32, 'a');
  const nlohmann::json image = {
      {"id", valid}, {"media_type", "image/jpeg"}, {"bytes", 1000}, {"width", 10}, {"height", 10}};
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json changed = image;
    changed[key] = std::move(value);
    return changed;
  };
  const nlohmann::json tickets = nlohmann::json::array({{
      {"id", 7},
      {"subject", "Mobile chat"},
      {"message", "My VPN drops every hour"},
      {"status", "open"},
      {"direction", "user"},
      {"attachments",
       nlohmann::json::array({with("id", std::string(31, 'a')), with("id", std::string(32, 'A')),
                              with("media_type", "image/png")})},
      {"replies", nlohmann::json::array({
                      {{"id", 8},
                       {"message", "Which server do you use?"},
                       {"direction", "admin"},
                       {"attachments", nlohmann::json::array({image})}},
                      {{"id", 9}, {"message", "The one in Frankfurt"}, {"direction", "Admin"}},
                  })},
  }});
  service.script({.body = tickets.dump()});
  ASSERT_TRUE(run(model->openHelp()));
  ASSERT_TRUE(model->ticket());
  openPage();

  EXPECT_FALSE(
      findByAccessibleName<QLabel>(host.get(), "How can we help?")->isVisibleTo(host.get()));
  const auto bubbles = page->findChildren<MessageBubble*>();
  std::vector<std::pair<QString, bool>> seen;
  for (MessageBubble* bubble : bubbles) seen.emplace_back(bubble->text(), bubble->mine());
  const std::vector<std::pair<QString, bool>> expected = {
      {"My VPN drops every hour", true},
      {"Which server do you use?", false},
      {"The one in Frankfurt", true},  // "Admin" is not "admin"
  };
  EXPECT_EQ(seen, expected);
  const auto pictures = page->findChildren<MacSupportPictureView*>();
  ASSERT_EQ(pictures.size(), 1) << "the three invalid attachments are not shown";
  EXPECT_EQ(pictures[0]->messageID(), 8);
  EXPECT_EQ(pictures[0]->image().id, valid);
  // Laid out in order: the picture under the reply that carries it.
  EXPECT_GT(pictures[0]->mapTo(page, QPoint()).y(), bubbles[1]->mapTo(page, QPoint()).y());
  EXPECT_LT(pictures[0]->mapTo(page, QPoint()).y(), bubbles[2]->mapTo(page, QPoint()).y());
  // The service has no such picture: the view ends in its retry state.
  ASSERT_TRUE(waitUntil([&] { return pictures[0]->failed(); }));
}

// What the chooser does with the file the user picked: a refusal goes to the
// message line and leaves the attached picture; a picture replaces it and
// leaves the message line alone.
TEST_F(HelpPageTest, TheChoosersRefusalGoesToTheMessageLine) {
  makeModel();
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile file(folder.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return file.fileName();
  };
  const QByteArray attached = jpeg(Qt::green);
  state.setSupportPicture(attached);

  attachSupportPicture(write("notes.png", "not a picture"), *model, state);
  EXPECT_EQ(model->error(), kSupportPictureRefusal);
  EXPECT_EQ(state.supportPicture(), attached);

  attachSupportPicture(write("shot.jpg", jpeg(Qt::yellow, QSize(2400, 1200))), *model, state);
  ASSERT_TRUE(state.supportPicture());
  EXPECT_NE(state.supportPicture(), attached);
  QImage prepared;
  ASSERT_TRUE(prepared.loadFromData(*state.supportPicture(), "jpeg"));
  EXPECT_EQ(prepared.size(), QSize(1600, 800));
  EXPECT_EQ(model->error(), kSupportPictureRefusal) << "a success does not clear the message";
}

// "Attach screenshot" opens the chooser in the user's Pictures folder, not
// in the process's working folder; once a screenshot was chosen, in that
// screenshot's folder. A home of the test's own holds both.
TEST_F(HelpPageTest, TheChooserOpensInPicturesThenWhereTheLastScreenshotCameFrom) {
  storedAccount();
  started();
  service.setCapabilities({{"images", true}, {"max_image_bytes", 716800}});
  ASSERT_TRUE(run(model->openHelp()));
  openPage();
  const testing::ScratchHome home;
  const QString pictures = home.folder(QStringLiteral("Pictures"));
  const QString shot = QDir(home.folder(QStringLiteral("Desktop/shots"))).filePath("shot.jpg");
  {
    QFile file(shot);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(jpeg(Qt::magenta));
  }
  ASSERT_NE(QDir::currentPath(), pictures);

  // Answers the chooser once it is up (the click runs it modally): notes the
  // folder it opened in, then picks `file`, or cancels for none.
  QString opened;
  const auto answer = [&](const QString& file) {
    QTimer::singleShot(0, [&opened, file] {
      auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(chooser, nullptr) << "no chooser";
      opened = chooser->directory().absolutePath();
      if (file.isEmpty()) {
        chooser->reject();
      } else {
        chooser->selectFile(file);
        // The chooser's own accept (protected in QFileDialog) takes the file.
        static_cast<QDialog*>(chooser)->accept();
      }
    });
  };
  answer(shot);
  find<QPushButton>("Attach screenshot")->click();
  EXPECT_EQ(opened, pictures);
  ASSERT_TRUE(state.supportPicture().has_value()) << "the chosen screenshot is attached";

  answer(QString());
  find<QPushButton>("Attach screenshot")->click();
  EXPECT_EQ(opened, QFileInfo(shot).absolutePath());
  EXPECT_TRUE(state.supportPicture().has_value()) << "a cancelled chooser changes nothing";
}

// The whole way round: a message, the service's answer with a screenshot,
// and the page that shows both.
TEST_F(HelpPageTest, AnAnswerWithAScreenshotIsShownAndLoaded) {
  const MacSession session = storedAccount();
  started();
  ASSERT_TRUE(run(model->openHelp()));
  openPage();
  state.setMessage(QStringLiteral("The app says the tunnel failed to start."));
  sendButton()->click();
  awaitPost(1);
  ASSERT_TRUE(model->ticket());
  const std::string picture = jpeg(QColor(79, 70, 229), QSize(600, 400)).toStdString();
  service.addSupportReply(session.user.id, model->ticket()->id,
                          "Thanks. This is what we see on our side: the tunnel starts, then the "
                          "handshake times out after twenty seconds.",
                          picture);
  find<QPushButton>("Refresh messages")->click();
  ASSERT_TRUE(waitUntil([&] {
    const auto views = page->findChildren<MacSupportPictureView*>();
    return views.size() == 1 && views[0]->picture().has_value();
  }));
  const auto bubbles = page->findChildren<MessageBubble*>();
  ASSERT_EQ(bubbles.size(), 2);
  EXPECT_TRUE(bubbles[0]->mine());
  EXPECT_FALSE(bubbles[1]->mine()) << "the service's staff reply is the other party's";
  EXPECT_EQ(model->unread(), 0);
  const QImage shot = testing::screenshot(*host, "help-page-conversation");

  // Each bubble's row is the page's width; the question takes one line and
  // the answer wraps only at the row less its free 35.
  for (MessageBubble* bubble : bubbles) EXPECT_EQ(bubble->width(), page->width());
  const QFontMetrics metrics(page->font());
  EXPECT_EQ(bubbles[0]->bubble()->height(), 2 * 13 + metrics.lineSpacing());
  const QLabel* answer = bubbles[1]->bubble();
  const int room = page->width() - 35;
  EXPECT_LE(answer->width(), room);
  EXPECT_GT(answer->width(), room - 70) << "less at most a word at a line's end";
  const int lines = (answer->height() - 2 * 13) / metrics.lineSpacing();
  EXPECT_LE(lines, qCeil(double(metrics.horizontalAdvance(answer->text())) / (room - 26 - 70)));
  EXPECT_EQ(shot.pixelColor(testing::rectIn(*answer, *host).topRight() + QPoint(-14, 14)),
            Style::card());

  // The picture starts at the page's leading edge, as wide as its thumbnail.
  auto* view = page->findChild<MacSupportPictureView*>();
  auto* thumbnail = findByAccessibleName(view, "Open screenshot");
  const QRect drawn = testing::rectIn(*thumbnail, *host);
  EXPECT_EQ(view->mapTo(page, QPoint(0, 0)).x(), 0);
  EXPECT_EQ(drawn.width(), MacSupportPictureView::kThumbnailWidth);
  EXPECT_EQ(view->width(), drawn.width());
  const QColor leading = shot.pixelColor(drawn.left() + 2, drawn.center().y());
  EXPECT_NEAR(leading.blue(), 229, 8) << "the picture's own colour at its leading edge";
  EXPECT_NEAR(leading.red(), 79, 8);
}

}  // namespace
}  // namespace harbrix
