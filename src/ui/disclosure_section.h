#pragma once
// A collapsible section: a title with a disclosure chevron that shows or
// hides the content below it. It starts collapsed.

#include <QAbstractButton>
#include <QWidget>

namespace harbrix {

class DisclosureSection : public QWidget {
  Q_OBJECT

 public:
  // Takes ownership of `content`.
  DisclosureSection(const QString& title, QWidget* content, QWidget* parent = nullptr);

  bool expanded() const { return expanded_; }
  void setExpanded(bool expanded);
  // The title's button (accessible name: the title; value "Expanded" or "Collapsed").
  QAbstractButton* toggle() const { return toggle_; }
  QWidget* content() const { return content_; }

 private:
  QAbstractButton* toggle_;
  QWidget* content_;
  bool expanded_ = false;
};

}  // namespace harbrix
