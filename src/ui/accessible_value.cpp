/*
 * setAccessibleValue stores the text in a dynamic property, and a factory installed on first use
 * gives each QAbstractButton that carries the property a ValuedButton, which reports the property
 * as its Value text. Other objects get nullptr from the factory and keep Qt's default interfaces.
 */
#include "ui/accessible_value.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QVariant>

namespace harbrix {

namespace {

constexpr char kValueProperty[] = "harbrixAccessibleValue";

class ValuedButton : public QAccessibleWidget {
 public:
  explicit ValuedButton(QAbstractButton* button) : QAccessibleWidget(button, QAccessible::Button) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return widget()->property(kValueProperty).toString();
    return QAccessibleWidget::text(t);
  }

  QStringList actionNames() const override {
    return QStringList{pressAction()} + QAccessibleWidget::actionNames();
  }

  void doAction(const QString& name) override {
    if (name == pressAction()) {
      // A disabled button is not clicked, but the press action still counts as handled.
      if (widget()->isEnabled()) static_cast<QAbstractButton*>(widget())->click();
      return;
    }
    QAccessibleWidget::doAction(name);
  }
};

QAccessibleInterface* valuedButtonFactory(const QString&, QObject* object) {
  auto* button = qobject_cast<QAbstractButton*>(object);
  if (button == nullptr || !button->property(kValueProperty).isValid()) return nullptr;
  return new ValuedButton(button);
}

}  // namespace

void setAccessibleValue(QWidget* widget, const QString& value) {
  // The function-static initializer installs the factory exactly once, on the first call.
  static const bool installed = [] {
    QAccessible::installFactory(valuedButtonFactory);
    return true;
  }();
  (void)installed;
  // An unchanged value sends no event. isValid tells a first empty value apart from a missing
  // property, since both read as an empty string.
  if (widget->property(kValueProperty).toString() == value &&
      widget->property(kValueProperty).isValid()) {
    return;
  }
  widget->setProperty(kValueProperty, value);
  QAccessibleValueChangeEvent event(widget, value);
  QAccessible::updateAccessibility(&event);
}

}  // namespace harbrix
