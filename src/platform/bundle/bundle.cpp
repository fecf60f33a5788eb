/*
 * Locates an app bundle on disk, reads its `Contents/Info.json` into a JSON object and resolves
 * files under `Contents/Resources`. The constructor canonicalizes the path and loads the info.
 * `main()` builds the running executable's bundle once, from `/proc/self/exe`.
 */
#include "platform/bundle/bundle.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace harbrix::platform {

namespace fs = std::filesystem;

namespace {

// An `Info.json` larger than 256 KiB is treated like a missing one, so it is never read.
constexpr std::uintmax_t kMaxInfoBytes = 256 * 1024;

// Accepts one path component only, so a resource name cannot reach outside `Contents/Resources`.
bool plainComponent(std::string_view text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

nlohmann::json readInfo(const fs::path& file) {
  std::error_code ec;
  // An error from either filesystem query leaves `ec` set and yields an empty object.
  if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > kMaxInfoBytes || ec) {
    return nlohmann::json::object();
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, bad JSON comes back discarded instead of throwing. A valid non-object
  // such as an array is also replaced by an empty object.
  auto value = nlohmann::json::parse(text.str(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return nlohmann::json::object();
  return value;
}

}  // namespace

std::optional<fs::path> bundlePathForExecutable(const fs::path& executable) {
  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  // For `/x/A.app/Contents/MacOS/a`, `macos` is `/x/A.app/Contents/MacOS`, `contents` is
  // `/x/A.app/Contents` and the bundle is `/x/A.app`.
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  const fs::path bundle = contents.parent_path();
  if (bundle.extension() != ".app") return std::nullopt;
  return bundle;
}

Bundle::Bundle(fs::path bundlePath) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(bundlePath, ec);
  // When canonicalization fails, the path is kept as given.
  path_ = ec ? std::move(bundlePath) : std::move(canonical);
  info_ = readInfo(path_ / "Contents" / "Info.json");
}

const Bundle& Bundle::main() {
  static const Bundle bundle = [] {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the working directory stands in as the bundle.
    if (ec) return Bundle(fs::current_path(ec));
    if (auto path = bundlePathForExecutable(exe)) return Bundle(*path);
    // Not in a bundle: the executable's folder stands for it, with no info.
    Bundle plain(exe.parent_path());
    // Discards whatever the constructor found at `<folder>/Contents/Info.json`.
    plain.info_ = nlohmann::json::object();
    return plain;
  }();
  return bundle;
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  auto it = info_.find("CFBundleIdentifier");
  if (it == info_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<fs::path> Bundle::urlForResource(std::string_view name, std::string_view type) const {
  if (!plainComponent(name) || (!type.empty() && !plainComponent(type))) return std::nullopt;
  std::string file(name);
  // An empty type gives the bare name, with no trailing dot.
  if (!type.empty()) file.append(".").append(type);
  fs::path candidate = path_ / "Contents" / "Resources" / file;
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

}  // namespace harbrix::platform
