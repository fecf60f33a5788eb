#pragma once
// The building blocks of the settings list: section titles, tappable rows
// with an optional value and a chevron, read-only value rows, switch rows with
// their small switch, and notes. Every row spans the list's width, has 20 at
// the sides and 16 above and below, and a hairline in the line colour along
// its bottom edge.

#include <QAbstractButton>
#include <QLabel>
#include <QMargins>
#include <QString>
#include <QWidget>
#include <optional>

namespace harbrix {

// A text with padding around it. The padding lies in a layout rather than in
// the label's own margins: a frame recomputes those from its first, small
// size when it is polished, and padding taller than that size was lost.
class PaddedLabel : public QWidget {
  Q_OBJECT

 public:
  PaddedLabel(const QString& text, const QMargins& padding, QWidget* parent = nullptr);

  QLabel* label() const { return label_; }

 private:
  QLabel* label_;
};

// The title in upper case, semibold 13, tracked, muted; 22 above, 6 below.
PaddedLabel* makeSectionHeader(const QString& title, QWidget* parent = nullptr);

// A muted 13 regular text that wraps, with the given padding; no action. The
// label's accessible name is its text.
PaddedLabel* makeNote(const QString& text, const QMargins& padding, QWidget* parent = nullptr);

// A button row: the title, a flexible space, the value when there is one
// (wrapping, right-aligned) and a chevron. Its whole rectangle answers to
// clicks; its accessible name is the title.
class SettingsRow : public QAbstractButton {
  Q_OBJECT

 public:
  SettingsRow(const QString& title, QWidget* parent = nullptr);

  // An empty optional hides the value.
  void setValue(const std::optional<QString>& value);
  std::optional<QString> value() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* title_;
  QLabel* value_;
};

// A read-only row: the title, a flexible space and the value, which the
// user can select to copy. Its accessible name is the title.
class ValueRow : public QWidget {
  Q_OBJECT

 public:
  ValueRow(const QString& title, QWidget* parent = nullptr);

  void setValue(const QString& value);
  QString value() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* value_;
};

// The small switch: a 51 x 31 capsule, green when on and line-coloured when
// off, with a white knob at the trailing end when on. A click asks for the
// flip (`flipRequested`); the owner writes the bound value and sets it back
// with `setOn`. Accessible value "On" or "Off".
class SettingsSwitch : public QAbstractButton {
  Q_OBJECT

 public:
  static constexpr int kWidth = 51;
  static constexpr int kHeight = 31;
  static constexpr int kKnob = 27;
  static constexpr int kKnobPadding = 2;

  explicit SettingsSwitch(QWidget* parent = nullptr);

  void setOn(bool on);
  bool isOn() const { return on_; }
  // The knob as drawn.
  QRectF knobRect() const;

  QSize sizeHint() const override;

 signals:
  void flipRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool on_ = false;
};

// The title, a flexible space and a switch whose accessible name is the title.
class SwitchRow : public QWidget {
  Q_OBJECT

 public:
  SwitchRow(const QString& title, QWidget* parent = nullptr);

  SettingsSwitch* control() const { return switch_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SettingsSwitch* switch_;
};

}  // namespace harbrix
