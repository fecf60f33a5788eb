/*
 * Looks up the bundle's AppIcon.png and loads it; a missing resource or an unreadable file gives a
 * null image.
 */
#include "ui/app_icon.h"

#include <QString>

#include "platform/bundle/bundle.h"

namespace harbrix {

QImage appIcon(const platform::Bundle& bundle) {
  const auto file = bundle.urlForResource("AppIcon", "png");
  if (!file) return {};
  return QImage(QString::fromStdString(file->string()));
}

}  // namespace harbrix
