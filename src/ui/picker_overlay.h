#pragma once
// The picker overlay: the layer laid over the whole root view while a choice
// is open. Behind it the view is dimmed; in front sits either the menu card
// (top right: the account reference, Settings and Help) or a sheet rising
// from the bottom edge with the server list, the protocols or the DNS
// resolvers. A click on the dimmed area, Escape, or any row closes it.
//
//   closed         nothing shown             page not regions, picker none
//   menu           dimming 0.25, card        picker "menu"
//   server list    dimming 0.3, sheet        page regions (picker not "menu")
//   protocol list  dimming 0.3, sheet        picker "protocol"
//   DNS list       dimming 0.3, sheet        picker "dns" (or any other text)
//
// With page regions and a picker both set, the card or sheet follows the
// picker while the sheet's title, height and list follow the page.
//
// The overlay follows its parent's size and shows and hides itself as the
// model and the root view's state open and close it; the parent only keeps it
// on top of its other children. On opening it takes the keyboard focus: the
// current choice's row (else the first), Up and Down (and Tab) move between
// rows, Return or Space chooses; on closing the focus goes back where it was.

#include <QList>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <vector>

#include "ui/picker_lists.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace harbrix {

class FittingLabel;
class MacAppModel;
class PlainButton;
class RootViewState;

class PickerOverlay : public QWidget {
  Q_OBJECT

 public:
  PickerOverlay(MacAppModel& model, RootViewState& state, QWidget* parent = nullptr);

  // The page is regions or the picker names a list.
  static bool isOpen(const MacAppModel& model, const RootViewState& state);
  bool showsMenu() const;
  // Back to the home page when the server list is open, and no picker.
  void closePicker();

  QString pickerTitle() const;
  // The height the sheet's list wants; the list gets at most 0.65 of the
  // overlay's height.
  int pickerHeight() const;
  // The black of the dimmed area, with its opacity.
  QColor dimming() const;

  QWidget* menuCard() const { return card_; }
  FittingLabel* accountLabel() const { return account_; }
  QWidget* sheet() const { return sheet_; }
  QLabel* sheetTitle() const { return title_; }
  QScrollArea* list() const { return list_; }
  // "Nothing here yet." of an empty server list.
  QLabel* emptyText() const { return empty_; }
  // The rows of the open card or sheet, top to bottom.
  QList<PlainButton*> rows() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void buildCard();
  void buildSheet();
  void refresh();
  // Rebuilds the sheet's rows when the list or any row changed.
  void fillSheet();
  PlainButton* makeRow(const PickerChoice& choice, PickerList list);
  void choose(const PickerChoice& choice, PickerList list);
  void placeContent();
  void focusInitialRow();
  void moveFocus(int step);

  MacAppModel& model_;
  RootViewState& state_;

  QWidget* card_ = nullptr;
  FittingLabel* account_ = nullptr;
  QList<PlainButton*> menuRows_;

  QWidget* sheet_ = nullptr;
  QLabel* title_ = nullptr;
  QScrollArea* list_ = nullptr;
  QVBoxLayout* listStack_ = nullptr;
  QLabel* empty_ = nullptr;
  QList<PlainButton*> sheetRows_;
  std::optional<PickerList> shownList_;
  std::vector<PickerChoice> shownChoices_;

  bool open_ = false;
  bool menu_ = false;
  // The widget that had the keyboard when the overlay opened.
  QPointer<QWidget> returnFocus_;
};

}  // namespace harbrix
