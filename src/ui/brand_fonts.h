#pragma once
// The app's own fonts: the Inter faces the bundle carries as the resources
// "Inter_" + suffix of type "ttf", registered for this process.

#include <QStringList>
#include <array>
#include <string_view>

namespace harbrix {

namespace platform {
class Bundle;
}

class BrandFonts {
 public:
  BrandFonts() = delete;

  // In registration order.
  static constexpr std::array<std::string_view, 4> kSuffixes = {"400Regular", "500Medium",
                                                                "600SemiBold", "700Bold"};

  // Registers every face the main bundle has. Missing files are skipped and a
  // file the font database refuses is ignored: text then falls back to what
  // the platform substitutes for Inter. Needs the application object.
  static void registerFonts();
  // The same for `bundle`; the font database's ids of the faces it took.
  static QList<int> registerFonts(const platform::Bundle& bundle);
};

}  // namespace harbrix
