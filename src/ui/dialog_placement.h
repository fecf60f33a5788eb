#pragma once
// Where the window's sheets and alerts appear: over the window's content, on
// every desktop. Qt centres a dialog over its parent only when the desktop's
// theme does not leave placement to the window manager, and a window manager
// that places windows by itself may put one anywhere (a screen corner). So
// each dialog is placed here, before every show: an explicit position, which
// window managers take as the program's and the bare X server keeps.
//
//   sheet  its frame's top on the content's top edge, centred across it
//          (a sheet hangs from the top of the content, under the menu bar)
//   alert  centred over the content
//
// `content` is the widget whose area the dialog belongs to (the root view);
// positions are of the dialog's frame, as far as its frame is known (from
// its last show; before the first, its own size).

class QWidget;

namespace harbrix {

void placeSheet(QWidget& dialog, const QWidget& content);
void placeAlert(QWidget& dialog, const QWidget& content);

}  // namespace harbrix
