/*
 * Registers the Inter font files that the bundle carries with Qt's application font database,
 * making one resource lookup per suffix.
 */
#include "ui/brand_fonts.h"

#include <QFontDatabase>
#include <string>

#include "platform/bundle/bundle.h"

namespace harbrix {

void BrandFonts::registerFonts() {
  registerFonts(platform::Bundle::main());
}

QList<int> BrandFonts::registerFonts(const platform::Bundle& bundle) {
  QList<int> ids;
  for (std::string_view suffix : kSuffixes) {
    const auto file = bundle.urlForResource("Inter_" + std::string(suffix), "ttf");
    if (!file) continue;
    // addApplicationFont returns -1 for a file it refuses, so only faces it accepts add an id.
    const int id = QFontDatabase::addApplicationFont(QString::fromStdString(file->string()));
    if (id >= 0) ids.append(id);
  }
  return ids;
}

}  // namespace harbrix
