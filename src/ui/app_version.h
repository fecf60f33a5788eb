#pragma once
// The version line the pages show: "<short version> (<build>)" from the main
// bundle's info dictionary, read each time it is asked for.

#include <QString>
#include <nlohmann/json.hpp>

namespace harbrix {

// `CFBundleShortVersionString` when it is a text, else "0.1.0"; a space;
// `CFBundleVersion` in parentheses when it is a text, else "5".
QString appVersion(const nlohmann::json& info);
// The same for the running app's bundle.
QString appVersion();

}  // namespace harbrix
