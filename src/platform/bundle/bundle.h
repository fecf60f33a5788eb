#pragma once
// The running app's bundle: `Harbrix App.app/` with `Contents/Info.json`,
// `Contents/MacOS/<executable>`, `Contents/Resources/` and
// `Contents/Library/SystemExtensions/<id>.systemextension/`.
//
// The main bundle is found from the running executable: when it lies in
// `<bundle>/Contents/MacOS/`, that bundle; otherwise the executable's folder
// stands for the bundle, with an empty info dictionary and no identifier.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace harbrix::platform {

class Bundle {
 public:
  // The bundle of the running executable (read once, on first use).
  static const Bundle& main();
  // The bundle at `bundlePath` (the ".app" folder).
  explicit Bundle(std::filesystem::path bundlePath);

  // `CFBundleIdentifier` when the info dictionary holds it as a text.
  std::optional<std::string> bundleIdentifier() const;
  // The bundle's location (its ".app" folder), absolute and canonical.
  const std::filesystem::path& bundlePath() const { return path_; }
  // The info dictionary with its JSON values as they are (a number under a
  // version key stays a number). An empty object when Info.json is missing,
  // unreadable or not an object.
  const nlohmann::json& infoDictionary() const { return info_; }
  // `Contents/Resources/<name>.<type>` when it is a regular file; nullopt
  // otherwise, and for a name or type holding "/" or being "." or "..".
  std::optional<std::filesystem::path> urlForResource(std::string_view name,
                                                      std::string_view type) const;

 private:
  std::filesystem::path path_;
  nlohmann::json info_;
};

// The bundle folder of an executable path, when it lies in `<x>.app/Contents/MacOS/`.
std::optional<std::filesystem::path> bundlePathForExecutable(
    const std::filesystem::path& executable);

}  // namespace harbrix::platform
