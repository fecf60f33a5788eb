/*
 * Builds the version line from an info dictionary, falling back to a fixed default for each key on
 * its own.
 */
#include "ui/app_version.h"

#include <string>

#include "platform/bundle/bundle.h"

namespace harbrix {

namespace {

// Info that is not an object, a missing key, or a value that is not a string gives the fallback; a
// number such as 7 for the build gives "5".
QString textOr(const nlohmann::json& info, const char* key, const char* fallback) {
  if (info.is_object()) {
    const auto found = info.find(key);
    if (found != info.end() && found->is_string()) {
      return QString::fromStdString(found->get<std::string>());
    }
  }
  return QString::fromLatin1(fallback);
}

}  // namespace

QString appVersion(const nlohmann::json& info) {
  // For example, {"CFBundleShortVersionString": "2.1"} alone gives "2.1 (5)".
  return QStringLiteral("%1 (%2)").arg(textOr(info, "CFBundleShortVersionString", "0.1.0"),
                                       textOr(info, "CFBundleVersion", "5"));
}

QString appVersion() {
  return appVersion(platform::Bundle::main().infoDictionary());
}

}  // namespace harbrix
