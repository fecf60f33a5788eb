#include "ui/dialog_placement.h"

#include <QRect>
#include <QWidget>

namespace harbrix {

namespace {

QRect globalArea(const QWidget& content) {
  return QRect(content.mapToGlobal(QPoint(0, 0)), content.size());
}

// The dialog's size with its frame: as the window manager framed it when it
// was last shown; before its first show, its size with the window's own
// decorations, which a window manager gives its dialogs too (none without one).
QSize frameSize(const QWidget& dialog, const QWidget& content) {
  const QSize known = dialog.frameGeometry().size();
  if (known != dialog.size()) return known;
  const QWidget& window = *content.window();
  return dialog.size() + (window.frameGeometry().size() - window.size());
}

}  // namespace

void placeSheet(QWidget& dialog, const QWidget& content) {
  const QRect area = globalArea(content);
  const QSize frame = frameSize(dialog, content);
  dialog.move(area.left() + (area.width() - frame.width()) / 2, area.top());
}

void placeAlert(QWidget& dialog, const QWidget& content) {
  const QRect area = globalArea(content);
  const QSize frame = frameSize(dialog, content);
  dialog.move(area.left() + (area.width() - frame.width()) / 2,
              area.top() + (area.height() - frame.height()) / 2);
}

}  // namespace harbrix
