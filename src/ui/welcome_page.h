#pragma once
// The welcome page: shown without an account. After the user agrees to the
// data-processing notice it creates the account; while the launch's resume
// runs or after a failed one it offers "Try again" instead; it always offers
// the way to the recovery page.
//
// The page is its own centred stack, 22 apart; the root view gives it its
// scroll area and side paddings. It redraws from the model and the root
// view's state on every change of either.

#include <QWidget>

class QCheckBox;
class QLabel;

namespace harbrix {

namespace platform {
class Bundle;
}

class DisclosureSection;
class MacAppModel;
class OutlineButton;
class PurpleButton;
class RootViewState;

class WelcomePage : public QWidget {
  Q_OBJECT

 public:
  WelcomePage(MacAppModel& model, RootViewState& state, QWidget* parent = nullptr);
  // The same with the app icon of `bundle` instead of the app's own.
  WelcomePage(MacAppModel& model, RootViewState& state, const platform::Bundle& bundle,
              QWidget* parent = nullptr);

  // None when the bundle has no "AppIcon" image.
  QLabel* icon() const { return icon_; }
  QLabel* title() const { return title_; }
  QLabel* notice() const { return notice_; }
  PurpleButton* tryAgain() const { return tryAgain_; }
  DisclosureSection* privacy() const { return privacy_; }
  QCheckBox* consent() const { return consent_; }
  PurpleButton* createAccount() const { return create_; }
  OutlineButton* recoveryCode() const { return recoveryCode_; }
  QWidget* links() const { return links_; }

 private:
  void refresh();

  MacAppModel& model_;
  RootViewState& state_;
  QLabel* icon_ = nullptr;
  QLabel* title_;
  QLabel* notice_;
  PurpleButton* tryAgain_;
  DisclosureSection* privacy_;
  QCheckBox* consent_;
  PurpleButton* create_;
  OutlineButton* recoveryCode_;
  QWidget* links_;
};

}  // namespace harbrix
