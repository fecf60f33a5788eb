#pragma once
// Accessibility values as text ("Online", "On"): Qt's widgets have an
// accessible name but no settable value, so a widget that carries a value
// gets an accessible interface that reports it as its Value text.

#include <QString>

class QWidget;

namespace harbrix {

// Sets the text that assistive technology reads as the widget's value and
// announces the change. The widget should be a button: the interface it gets
// answers as one, with the press action.
void setAccessibleValue(QWidget* widget, const QString& value);

}  // namespace harbrix
