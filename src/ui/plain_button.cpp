#include "ui/plain_button.h"

#include <QChildEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>

#include "ui/style.h"

namespace harbrix {

namespace {

constexpr qreal kFocusRadius = 10;

}  // namespace

PlainButton::PlainButton(QWidget* parent) : QAbstractButton(parent) {
  // The label's texts take the page's text colour (or their own), not the
  // button text colour: children derive their text role from this one.
  setBackgroundRole(QPalette::Window);
  setForegroundRole(QPalette::WindowText);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
}

QSize PlainButton::sizeHint() const {
  return layout() != nullptr ? layout()->sizeHint() : QSize();
}

QSize PlainButton::minimumSizeHint() const {
  return layout() != nullptr ? layout()->minimumSize() : QSize();
}

void PlainButton::paintEvent(QPaintEvent*) {
  if (!showFocus_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Style::card());
  painter.drawRoundedRect(QRectF(rect()), kFocusRadius, kFocusRadius);
}

void PlainButton::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (!event->isAutoRepeat()) click();
    event->accept();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void PlainButton::focusInEvent(QFocusEvent* event) {
  const Qt::FocusReason reason = event->reason();
  showFocus_ = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
               reason == Qt::ShortcutFocusReason;
  update();
  QAbstractButton::focusInEvent(event);
}

void PlainButton::focusOutEvent(QFocusEvent* event) {
  showFocus_ = false;
  update();
  QAbstractButton::focusOutEvent(event);
}

void PlainButton::childEvent(QChildEvent* event) {
  // The label's parts take no clicks, so a click anywhere reaches the button.
  if (event->type() == QEvent::ChildPolished && event->child()->isWidgetType()) {
    static_cast<QWidget*>(event->child())->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  QAbstractButton::childEvent(event);
}

}  // namespace harbrix
