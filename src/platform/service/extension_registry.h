#pragma once
// The system-extension registry: activated extensions copied out of the
// requesting app's bundle into <registry>/<id>.systemextension/ (Info.json and
// the executable named by its CFBundleExecutable).
//
// Only executables owned by root and not writable by group or others are
// copied, and the copy is checked again before it runs. Paths from clients are
// canonicalised and walked without following symbolic links; only regular
// files are read.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "platform/netext/platform_error.h"
#include "shared/unique_fd.h"

namespace harbrix::platform {

struct ExtensionInfo {
  std::string identifier;          // CFBundleIdentifier
  std::string bundleVersion;       // CFBundleVersion as text ("" when it is not a text or number)
  std::string bundleShortVersion;  // CFBundleShortVersionString
  std::string executableName;      // CFBundleExecutable
};

// An extension found in an app bundle, checked and held open until it is installed.
struct ExtensionCandidate {
  ExtensionInfo info;
  std::string infoText;
  UniqueFd executable;
};

class ExtensionRegistry {
 public:
  explicit ExtensionRegistry(std::filesystem::path directory);

  // Creates the registry folder (0755) and checks that only its owner (this
  // process's user) can write to it.
  bool open(std::string* error);

  static bool validIdentifier(const std::string& identifier);

  std::optional<ExtensionInfo> installed(const std::string& identifier) const;
  // Finds and checks the extension `identifier` in the bundle at `bundlePath`.
  std::variant<ExtensionCandidate, PlatformError> inspect(const std::string& bundlePath,
                                                          const std::string& identifier) const;
  // The uid recorded as having activated the installed extension.
  std::optional<uid_t> activatedBy(const std::string& identifier) const;
  // Copies the candidate in, replacing an installed copy in one rename.
  std::optional<PlatformError> install(ExtensionCandidate& candidate, uid_t activatedBy);
  // Removes an installed extension; allowed to root and to the uid that activated it.
  std::optional<PlatformError> remove(const std::string& identifier, uid_t requester);
  // Opens the installed executable for running after checking owner and mode.
  std::variant<UniqueFd, PlatformError> openExecutable(const std::string& identifier) const;

 private:
  std::filesystem::path directory_;
};

}  // namespace harbrix::platform
