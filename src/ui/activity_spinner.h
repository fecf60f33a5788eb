#pragma once
// The small indeterminate progress indicator: spokes that turn while the
// spinner is shown, in one tint.

#include <QColor>
#include <QVariantAnimation>
#include <QWidget>

namespace harbrix {

class ActivitySpinner : public QWidget {
  Q_OBJECT

 public:
  // The small control size is 16 x 16.
  static constexpr int kSmallSide = 16;

  explicit ActivitySpinner(QWidget* parent = nullptr);

  void setTint(const QColor& tint);
  const QColor& tint() const { return tint_; }
  // True while the spokes turn (the spinner is shown).
  bool isAnimating() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QColor tint_;
  QVariantAnimation turn_;
};

}  // namespace harbrix
