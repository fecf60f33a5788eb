#pragma once
// A link: a line of text in one colour (the app's purple unless set) that
// opens its address with the desktop's handler (the browser, or the mail
// program for "mailto:").

#include <QAbstractButton>
#include <QColor>
#include <QUrl>

namespace harbrix {

class LinkButton : public QAbstractButton {
  Q_OBJECT

 public:
  LinkButton(const QString& text, QUrl url, QWidget* parent = nullptr);

  const QUrl& url() const { return url_; }
  void setColour(const QColor& colour);
  const QColor& colour() const { return colour_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QUrl url_;
  QColor colour_;
};

}  // namespace harbrix
