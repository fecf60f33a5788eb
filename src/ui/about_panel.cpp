/*
 * Builds the about dialog in one vertical layout, from top to bottom: the bundle's icon when it
 * has one, the app's name, the version from the bundle's info dictionary, a gap and an OK button
 * that accepts the dialog. The width comes from kWidth, and the height is then fixed to what the
 * layout needs at that width.
 */
#include "ui/about_panel.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/bundle/bundle.h"
#include "ui/app_icon.h"
#include "ui/app_version.h"
#include "ui/style.h"
#include "ui/wrapped_label.h"

namespace harbrix {

namespace {

constexpr int kWidth = 260;
constexpr int kPadding = 20;
constexpr int kSpacing = 8;
constexpr int kButtonSpacing = 16;

// Each text row is a wrapped label centred across the panel.
QLabel* line(const QString& text, const QFont& font, QWidget* parent) {
  QLabel* label = wrappedLabel(text, font, parent);
  label->setAlignment(Qt::AlignHCenter);
  return label;
}

}  // namespace

AboutPanel::AboutPanel(const platform::Bundle& bundle, QWidget* window) : QDialog(window) {
  const QString name = QStringLiteral("Harbrix App");
  setWindowTitle(QStringLiteral("About ") + name);
  setAccessibleName(windowTitle());
  Style::setDialogLook(this, 13);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  layout->setSpacing(kSpacing);
  // A bundle without its icon shows the name and version alone.
  if (const QImage image = appIcon(bundle); !image.isNull()) {
    auto* icon = new QLabel(this);
    icon->setAccessibleName(QStringLiteral("App icon"));
    icon->setPixmap(QPixmap::fromImage(
        image.scaled(kIconSide, kIconSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
    icon->setFixedSize(kIconSide, kIconSide);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
  }
  layout->addWidget(line(name, Style::font(15, FontWeight::bold), this));
  layout->addWidget(line(QStringLiteral("Version ") + appVersion(bundle.infoDictionary()),
                         Style::font(12, FontWeight::regular), this));
  layout->addSpacing(kButtonSpacing);
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setAccessibleName(ok->text());
  // As the default button, it is pressed when Return is hit anywhere in the dialog.
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(ok, 0, Qt::AlignHCenter);

  setFixedWidth(kWidth);
  // Set last, after every widget is added, so that totalHeightForWidth counts all rows, including
  // the extra lines of wrapped labels at kWidth.
  setFixedHeight(layout->totalHeightForWidth(kWidth));
}

}  // namespace harbrix
