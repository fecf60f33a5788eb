#pragma once
// The root view's two headers. The home header carries the help-desk button
// with its unread badge and the menu button; the page header the home button,
// the title and a clear box that keeps the title centred.

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>
#include <cstdint>

namespace harbrix {

class SymbolButton;
class SymbolLabel;

// "HELP DESK" with its symbol on a pale purple rounded box.
class HelpDeskButton : public QAbstractButton {
  Q_OBJECT

 public:
  explicit HelpDeskButton(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SymbolLabel* label_;
};

class HomeHeader : public QWidget {
  Q_OBJECT

 public:
  explicit HomeHeader(QWidget* parent = nullptr);

  void setUnread(std::int64_t unread);

  HelpDeskButton* helpDeskButton() const { return helpDesk_; }
  SymbolButton* menuButton() const { return menu_; }
  // Hidden while there is nothing unread.
  QLabel* badge() const { return badge_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void placeBadge();

  HelpDeskButton* helpDesk_;
  SymbolButton* menu_;
  QLabel* badge_;
};

class PageHeader : public QWidget {
  Q_OBJECT

 public:
  explicit PageHeader(QWidget* parent = nullptr);

  void setTitle(const QString& title);

  SymbolButton* homeButton() const { return home_; }
  QLabel* titleLabel() const { return title_; }

 private:
  SymbolButton* home_;
  QLabel* title_;
};

}  // namespace harbrix
