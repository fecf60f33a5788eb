#pragma once
// A label of plain text in a given font that wraps at its width and carries
// its text as its accessible name (how tests and screen readers find it).

#include <QFont>
#include <QString>

class QLabel;
class QWidget;

namespace harbrix {

QLabel* wrappedLabel(const QString& text, const QFont& font, QWidget* parent);

}  // namespace harbrix
