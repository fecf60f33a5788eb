#pragma once
// The help page: the conversation with support, the composer and its screenshot.
//
// The conversation follows the model's `ticket`: the first message and each
// reply as bubbles, each followed by a picture view for every attachment that
// may be shown. The composer edits the root view's draft (`message`,
// `supportPicture`), which outlives the page; a send clears the draft only
// when it reached the service and the draft and the account are still those
// it sent from.

#include <QByteArray>
#include <QString>
#include <QWidget>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "portal/mac_support_image.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace harbrix {

class FittedImage;
class MacAppModel;
class MacSupportPictureView;
class RootViewState;

// "Send message" is enabled while no operation runs and there is something
// to send: a picture, or a draft that is not only white space.
bool canSendHelpMessage(bool busy, const QString& draft, bool pictureAttached);
// The text a send carries: the draft as typed, or "Screenshot" when it is
// only white space.
QString helpMessageText(const QString& draft);

class HelpPage : public QWidget {
  Q_OBJECT

 public:
  HelpPage(MacAppModel& model, RootViewState& state, QWidget* parent = nullptr);

  // Sends the draft as "Send message" does.
  void send();

 private:
  // One element of the conversation, in order.
  struct Item {
    QString text;  // a bubble's text; empty for a picture
    bool mine = false;
    std::int64_t messageID = 0;
    std::optional<MacSupportImage> image;  // a picture view's attachment
    bool operator==(const Item& other) const;
  };
  std::vector<Item> conversation() const;
  void refresh();
  void rebuildConversation(std::vector<Item> items);

  MacAppModel& model_;
  RootViewState& state_;

  QWidget* conversation_;
  QVBoxLayout* conversationLayout_;
  std::vector<Item> shown_;
  // Picture views by message and image id, kept across rebuilds.
  std::map<std::pair<std::int64_t, std::string>, MacSupportPictureView*> pictures_;
  QLabel* welcome_;
  QWidget* composerFrame_;
  QPlainTextEdit* composer_;
  bool syncingComposer_ = false;
  FittedImage* preview_;
  QPushButton* removePicture_;
  QPushButton* attach_;
  // The folder of the screenshot chosen last, where the chooser opens next.
  QString pictureFolder_;
  QPushButton* send_;
  QPushButton* refresh_;
  std::optional<QByteArray> previewBytes_;
};

}  // namespace harbrix
