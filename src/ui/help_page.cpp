/*
 * Builds the help page from the model's ticket and the root view's draft state, and keeps the two
 * in step through refresh, which runs on every changed signal of either. The conversation is
 * flattened into a list of Items, compared with the list shown last, and rebuilt only when it
 * differs. Picture views are kept across rebuilds by message and image id, while bubbles are made
 * anew each time. The composer writes the draft into RootViewState as the user types, and refresh
 * writes it back only when the two differ. send starts a task that clears the draft afterwards
 * only if nothing changed in the meantime.
 */
#include "ui/help_page.h"

#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>

#include "app/mac_app_model.h"
#include "ui/fitted_image.h"
#include "ui/link_button.h"
#include "ui/mac_support_picture_view.h"
#include "ui/message_bubble.h"
#include "ui/privacy_notice.h"
#include "ui/purple_button.h"
#include "ui/root_view_state.h"
#include "ui/style.h"
#include "ui/support_picture_chooser.h"

namespace harbrix {

namespace {

// Spacing between every row of the page and between the conversation's items.
constexpr int kSpacing = 15;
constexpr int kComposerMinimum = 85;
constexpr int kComposerMaximum = 110;
// The editor sits 6 in from each side of the outline, so the frame is at least 85 + 12 = 97 high.
constexpr int kComposerPadding = 6;
constexpr qreal kComposerRadius = 10;
// The preview's box handed to FittedImage: unbounded width, 100 high.
constexpr int kPreviewHeight = 100;

// The composer's 1-point outline, a rounded rectangle around the editor.
class ComposerFrame : public QWidget {
 public:
  explicit ComposerFrame(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Style::line(), 1));
    painter.setBrush(Qt::NoBrush);
    // Inset by half a pixel so the 1-wide pen, centred on the path, lands on whole pixels inside
    // the widget instead of being clipped at its edges.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kComposerRadius,
                            kComposerRadius);
  }
};

// The signed-in account's device id, or none without a session; send compares it before and after
// sending to tell whether the account changed.
std::optional<QUuid> deviceOf(const MacAppModel& model) {
  if (!model.session()) return std::nullopt;
  return model.session()->deviceID;
}

}  // namespace

// Example: not busy, a draft of two spaces and a picture gives true; the same without a picture
// gives false, since the trimmed draft is empty; busy always gives false.
bool canSendHelpMessage(bool busy, const QString& draft, bool pictureAttached) {
  return !busy && (pictureAttached || !draft.trimmed().isEmpty());
}

QString helpMessageText(const QString& draft) {
  // A draft of only white space, as when a picture is sent alone, becomes Screenshot; any other
  // draft is sent untrimmed.
  return draft.trimmed().isEmpty() ? QStringLiteral("Screenshot") : draft;
}

// Compared field by field, and for pictures on the attachment's id, media type, bytes, width and
// height, so refresh rebuilds when any of these change.
bool HelpPage::Item::operator==(const Item& other) const {
  if (text != other.text || mine != other.mine || messageID != other.messageID ||
      image.has_value() != other.image.has_value()) {
    return false;
  }
  // Neither has an image, so the fields compared above decide.
  if (!image) return true;
  return image->id == other.image->id && image->media_type == other.image->media_type &&
         image->bytes == other.image->bytes && image->width == other.image->width &&
         image->height == other.image->height;
}

// Lays out, top to bottom, the conversation, the welcome title (refresh shows exactly one of these
// two), the framed composer, the preview and its remove button, attach, send, refresh and the
// support link, with a stretch below taking the spare height.
HelpPage::HelpPage(MacAppModel& model, RootViewState& state, QWidget* parent)
    : QWidget(parent), model_(model), state_(state) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(kSpacing);

  conversation_ = new QWidget(this);
  conversationLayout_ = new QVBoxLayout(conversation_);
  conversationLayout_->setContentsMargins(0, 0, 0, 0);
  conversationLayout_->setSpacing(kSpacing);
  stack->addWidget(conversation_);

  welcome_ = new QLabel(QStringLiteral("How can we help?"), this);
  welcome_->setFont(Style::font(22, FontWeight::bold));
  welcome_->setAccessibleName(welcome_->text());
  stack->addWidget(welcome_);

  // The editor is 85 to 110 high; the padding lies around it and the outline
  // around the padding.
  composerFrame_ = new ComposerFrame(this);
  auto* frameLayout = new QVBoxLayout(composerFrame_);
  frameLayout->setContentsMargins(kComposerPadding, kComposerPadding, kComposerPadding,
                                  kComposerPadding);
  composer_ = new QPlainTextEdit(composerFrame_);
  composer_->setMinimumHeight(kComposerMinimum);
  composer_->setMaximumHeight(kComposerMaximum);
  composer_->setFrameShape(QFrame::NoFrame);
  composer_->setFont(Style::font(14, FontWeight::regular));
  composer_->setAccessibleName(QStringLiteral("Message to Help Desk"));
  // Tab moves the focus on to the next control instead of typing a tab into the message.
  composer_->setTabChangesFocus(true);
  frameLayout->addWidget(composer_);
  stack->addWidget(composerFrame_);

  preview_ = new FittedImage(QSize(QWIDGETSIZE_MAX, kPreviewHeight), this);
  preview_->setAccessibleName(QStringLiteral("Attached screenshot"));
  stack->addWidget(preview_);
  removePicture_ = new QPushButton(QStringLiteral("Remove screenshot"), this);
  removePicture_->setAccessibleName(removePicture_->text());
  stack->addWidget(removePicture_, 0, Qt::AlignLeft);

  attach_ = new QPushButton(QStringLiteral("Attach screenshot"), this);
  attach_->setAccessibleName(attach_->text());
  stack->addWidget(attach_, 0, Qt::AlignLeft);

  send_ = new PurpleButton(QStringLiteral("Send message"), this);
  send_->setAccessibleName(send_->text());
  stack->addWidget(send_);

  refresh_ = new QPushButton(QStringLiteral("Refresh messages"), this);
  refresh_->setAccessibleName(refresh_->text());
  refresh_->setFlat(true);
  refresh_->setCursor(Qt::PointingHandCursor);
  refresh_->setFont(Style::font(14, FontWeight::regular));
  refresh_->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; border: none; padding: 0; text-align: left; }")
          .arg(Style::purple().name()));
  stack->addWidget(refresh_, 0, Qt::AlignLeft);

  stack->addWidget(supportLink(this), 0, Qt::AlignLeft);
  stack->addStretch(1);

  // Typing writes the draft into the shared state; while refresh itself sets the editor's text the
  // flag is raised, so that change is not written back.
  connect(composer_, &QPlainTextEdit::textChanged, this, [this] {
    if (syncingComposer_) return;
    state_.setMessage(composer_->toPlainText());
  });
  // Dropping the picture goes through the state, whose changed signal makes refresh hide the
  // preview.
  connect(removePicture_, &QPushButton::clicked, this,
          [this] { state_.setSupportPicture(std::nullopt); });
  connect(attach_, &QPushButton::clicked, this,
          [this] { chooseSupportPicture(window(), model_, state_, pictureFolder_); });
  connect(send_, &QPushButton::clicked, this, &HelpPage::send);
  // The task captures only the model, so it does not touch the page if the page is destroyed
  // first.
  connect(refresh_, &QPushButton::clicked, this, [this] {
    MacAppModel* model = &model_;
    spawn([model]() -> Task<> { co_await model->openHelp(); });
  });
  // Either source changing re-runs refresh; the call below brings the new widgets in line with the
  // current state at once.
  connect(&model_, &MacAppModel::changed, this, &HelpPage::refresh);
  connect(&state_, &RootViewState::changed, this, &HelpPage::refresh);
  refresh();
}

void HelpPage::send() {
  // The draft and picture are copied now; these copies are what the task compares the state with
  // afterwards.
  const QString draft = state_.message();
  const std::optional<QByteArray> picture = state_.supportPicture();
  if (!canSendHelpMessage(model_.busy(), draft, picture.has_value())) return;
  const std::optional<QUuid> device = deviceOf(model_);
  // Guarded pointer: if the state is gone when the send completes, nothing is cleared.
  QPointer<RootViewState> state(&state_);
  MacAppModel* model = &model_;
  spawn([state, model, draft, picture, device]() -> Task<> {
    // Built outside the co_await: g++ 12 destroys a temporary argument there twice.
    Task<bool> sending = model->send(helpMessageText(draft).toStdString(), picture);
    const bool sent = co_await std::move(sending);
    // A failed send keeps the draft for another try.
    if (!sent || !state) co_return;
    // Whatever the user changed in the meantime, or another account's draft,
    // stays in the composer.
    if (deviceOf(*model) != device || state->message() != draft ||
        state->supportPicture() != picture) {
      co_return;
    }
    // Clearing goes through the state, so refresh then empties the composer and hides the preview.
    state->setMessage(QString());
    state->setSupportPicture(std::nullopt);
  });
}

// Flattens the ticket into display order: the first message and its valid pictures, then each
// reply followed by its valid pictures. Without a ticket the list is empty. For example, a ticket
// with one valid attachment and two replies without attachments gives four Items.
std::vector<HelpPage::Item> HelpPage::conversation() const {
  std::vector<Item> items;
  const auto& ticket = model_.ticket();
  if (!ticket) return items;
  auto addPictures = [&items](std::int64_t messageID,
                              const std::optional<std::vector<MacSupportImage>>& attachments) {
    if (!attachments) return;
    for (const MacSupportImage& image : *attachments) {
      // Pictures carry no text, count as not mine, and are dropped unless valid() holds.
      if (image.valid()) items.push_back(Item{{}, false, messageID, image});
    }
  };
  items.push_back(Item{QString::fromStdString(ticket->message), isOwnMessage(ticket->direction),
                       ticket->id, std::nullopt});
  addPictures(ticket->id, ticket->attachments);
  for (const MacTicket::Reply& reply : ticket->replies) {
    items.push_back(Item{QString::fromStdString(reply.message), isOwnMessage(reply.direction),
                         reply.id, std::nullopt});
    addPictures(reply.id, reply.attachments);
  }
  return items;
}

void HelpPage::rebuildConversation(std::vector<Item> items) {
  // Empties the layout: bubbles are deleted, while picture views only leave the layout and stay
  // alive in pictures_ for reuse below.
  while (QLayoutItem* item = conversationLayout_->takeAt(0)) {
    if (auto* bubble = qobject_cast<MessageBubble*>(item->widget())) bubble->deleteLater();
    delete item;
  }
  // The views the new list uses, which replace pictures_ at the end.
  std::map<std::pair<std::int64_t, std::string>, MacSupportPictureView*> kept;
  for (const Item& item : items) {
    if (!item.image) {
      auto* bubble = new MessageBubble(item.text, item.mine, conversation_);
      conversationLayout_->addWidget(bubble);
      continue;
    }
    const auto key = std::make_pair(item.messageID, item.image->id);
    MacSupportPictureView* view = nullptr;
    // Reused views are taken out of pictures_, so whatever remains there afterwards belongs to
    // attachments no longer in the conversation.
    if (auto found = pictures_.find(key); found != pictures_.end()) {
      view = found->second;
      pictures_.erase(found);
    } else {
      view = new MacSupportPictureView(model_, item.messageID, *item.image, conversation_);
    }
    kept.emplace(key, view);
    // As wide as its picture, at the leading edge like the rest of the page.
    conversationLayout_->addWidget(view, 0, Qt::AlignLeading);
  }
  // Views for attachments that vanished are deleted once control returns to the event loop.
  for (auto& [key, view] : pictures_) view->deleteLater();
  pictures_ = std::move(kept);
  // Recorded so the next refresh can skip the rebuild when nothing changed.
  shown_ = std::move(items);
}

// Brings every control in line with the model and the draft; it can run often, since the
// conversation and preview are rebuilt only when their inputs differ.
void HelpPage::refresh() {
  std::vector<Item> items = conversation();
  if (items != shown_) rebuildConversation(std::move(items));
  const bool hasTicket = model_.ticket().has_value();
  conversation_->setVisible(hasTicket);
  welcome_->setVisible(!hasTicket);

  const bool busy = model_.busy();
  // Only on a difference, so typing, which has already stored the same text, does not reset the
  // editor or its cursor.
  if (composer_->toPlainText() != state_.message()) {
    syncingComposer_ = true;
    composer_->setPlainText(state_.message());
    // After a change from outside, the cursor goes to the end of the new text.
    composer_->moveCursor(QTextCursor::End);
    syncingComposer_ = false;
  }
  composer_->setEnabled(!busy);

  const auto& picture = state_.supportPicture();
  // Decodes only when the attached bytes change, not on every refresh.
  if (picture != previewBytes_) {
    previewBytes_ = picture;
    QImage image;
    // With no picture the image stays null, which hides the preview below.
    if (picture) image.loadFromData(*picture);
    preview_->setImage(image);
  }
  // Bytes that do not decode stay attached, without a preview or its button.
  const bool previewShown = !preview_->image().isNull();
  preview_->setVisible(previewShown);
  removePicture_->setVisible(previewShown);
  removePicture_->setEnabled(!busy);

  // Attach shows only when the model allows support images; it, remove and send are all disabled
  // while busy.
  attach_->setVisible(model_.supportImagesEnabled());
  attach_->setEnabled(!busy);
  send_->setEnabled(canSendHelpMessage(busy, state_.message(), picture.has_value()));
}

}  // namespace harbrix
