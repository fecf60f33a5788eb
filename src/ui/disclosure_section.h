#pragma once
// A collapsible section: a header line (a chevron and the title) that shows
// or hides the content beneath it. It starts collapsed and keeps its own
// expansion state.

#include <QString>
#include <QWidget>

namespace harbrix {

class PlainButton;
class SymbolIcon;

class DisclosureSection : public QWidget {
  Q_OBJECT

 public:
  // Takes `content` as its child.
  DisclosureSection(const QString& title, QWidget* content, QWidget* parent = nullptr);

  bool isExpanded() const { return expanded_; }
  void setExpanded(bool expanded);
  PlainButton* header() const { return header_; }
  QWidget* content() const { return content_; }

 private:
  PlainButton* header_;
  SymbolIcon* chevron_;
  QWidget* content_;
  bool expanded_ = false;
};

}  // namespace harbrix
