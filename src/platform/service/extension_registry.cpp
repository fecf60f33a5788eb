/*
 * Keeps each installed extension as a folder "<identifier>.systemextension" holding the Info.json
 * text, an Activation.json with the activating uid, and a copy of the executable. inspect walks an
 * app bundle to its extension folder without following links, and returns the parsed info with an
 * open descriptor of a root-owned executable. install writes all three into a hidden staging
 * folder and swaps it into place by rename. installed, activatedBy, remove and openExecutable read
 * the stored folder back. open creates the directory and checks who owns it.
 */
#include "platform/service/extension_registry.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/netext/wire_protocol.h"
#include "platform/service/atomic_file.h"

namespace harbrix::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One size cap for both JSON files, for stored copies and for the bundle's own.
constexpr std::size_t kMaxInfoBytes = 64 * 1024;
constexpr const char* kInfoName = "Info.json";
constexpr const char* kActivationName = "Activation.json";

// For example "a.b" gives "a.b.systemextension"; callers check the identifier first, so the result
// is one path component.
std::string folderName(const std::string& identifier) {
  return identifier + ".systemextension";
}

// A single path component of at most 255 bytes, so openat with it stays inside the folder it is
// opened in.
bool plainName(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Safe to run as root: a regular file owned by root that only root can change.
bool trustedExecutable(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         (st.st_mode & S_IXUSR) != 0;
}

std::optional<ExtensionInfo> parseInfo(const std::string& text, PlatformError* error) {
  // Parsing with exceptions off: malformed text yields a discarded value instead of throwing.
  json info = json::parse(text, nullptr, false);
  if (info.is_discarded() || !info.is_object()) {
    *error = makeError(OSSystemExtensionError::validationFailed,
                       "the extension's Info.json is unreadable");
    return std::nullopt;
  }
  ExtensionInfo out;
  auto identifier = wire::field<std::string>(info, "CFBundleIdentifier");
  if (!identifier || identifier->empty()) {
    *error = makeError(OSSystemExtensionError::extensionMissingIdentifier,
                       "the extension has no identifier");
    return std::nullopt;
  }
  out.identifier = *identifier;
  // CFBundleVersion may be a string or an integer (42 is stored as "42"); any other type leaves
  // bundleVersion empty.
  if (auto v = info.find("CFBundleVersion"); v != info.end()) {
    if (v->is_string())
      out.bundleVersion = v->get<std::string>();
    else if (v->is_number_integer())
      out.bundleVersion = v->dump();
  }
  out.bundleShortVersion =
      wire::field<std::string>(info, "CFBundleShortVersionString").value_or("");
  auto executable = wire::field<std::string>(info, "CFBundleExecutable");
  // The executable may not share a name with the two JSON files, since install writes all three
  // into one folder and the exclusive create in copyFile would fail.
  if (!executable || !plainName(*executable) || *executable == kInfoName ||
      *executable == kActivationName) {
    *error = makeError(OSSystemExtensionError::validationFailed,
                       "the extension names no valid executable");
    return std::nullopt;
  }
  out.executableName = *executable;
  return out;
}

UniqueFd openDirectoryAt(int parent, const char* name) {
  return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Creates `to` with O_EXCL and 0600, so anything already there, a link included, makes it fail;
// the final mode is set only once the content is complete.
bool copyFile(int from, const fs::path& to, mode_t mode, std::string* error) {
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) {
    *error = std::strerror(errno);
    return false;
  }
  // Rewinds first, because the source descriptor's offset may have moved; a descriptor that cannot
  // seek fails here.
  if (::lseek(from, 0, SEEK_SET) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      // Loops over short writes; a write of zero bytes ends the copy as a failure rather than
      // spinning.
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        *error = std::strerror(errno);
        return false;
      }
      done += w;
    }
  }
  // The fsync makes the content durable before install renames the folder into place.
  if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

ExtensionRegistry::ExtensionRegistry(fs::path directory) : directory_(std::move(directory)) {}

// Letters, digits, '.' and '-' only, with no leading dot and no "..", so an identifier never names
// the hidden staging or retired folders, whose names begin with '.'.
bool ExtensionRegistry::validIdentifier(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > 200 || identifier.front() == '.' ||
      identifier.find("..") != std::string::npos) {
    return false;
  }
  for (char c : identifier) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

bool ExtensionRegistry::open(std::string* error) {
  std::error_code ec;
  // Succeeds when the folder already exists.
  fs::create_directories(directory_, ec);
  if (ec) {
    *error = "cannot create the registry folder: " + ec.message();
    return false;
  }
  struct stat st {};
  // lstat, so a link at the path fails S_ISDIR instead of being followed.
  if (::lstat(directory_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    *error = "the registry folder is not a folder owned by this user";
    return false;
  }
  // A folder writable by group or others is tightened to 0755 rather than refused; only a failing
  // chmod is an error.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::chmod(directory_.c_str(), 0755) != 0) {
    *error = "the registry folder is writable by others";
    return false;
  }
  return true;
}

std::optional<ExtensionInfo> ExtensionRegistry::installed(const std::string& identifier) const {
  if (!validIdentifier(identifier)) return std::nullopt;
  std::string text;
  std::string error;
  if (!readRegularFile(directory_ / folderName(identifier) / kInfoName, kMaxInfoBytes, &text,
                       &error)) {
    return std::nullopt;
  }
  PlatformError ignored;
  auto info = parseInfo(text, &ignored);
  // A stored Info.json whose identifier differs from its folder's name counts as not installed.
  if (!info || info->identifier != identifier) return std::nullopt;
  return info;
}

std::variant<ExtensionCandidate, PlatformError> ExtensionRegistry::inspect(
    const std::string& bundlePath, const std::string& identifier) const {
  const auto notFound = makeError(OSSystemExtensionError::extensionNotFound,
                                  "the extension was not found in the app");
  if (!validIdentifier(identifier)) {
    return makeError(OSSystemExtensionError::extensionMissingIdentifier,
                     "invalid extension identifier");
  }
  if (bundlePath.empty() || bundlePath.front() != '/' || bundlePath.size() >= PATH_MAX ||
      bundlePath.find('\0') != std::string::npos) {
    return makeError(OSSystemExtensionError::unsupportedParentBundleLocation,
                     "invalid app location");
  }
  char resolved[PATH_MAX];
  // A path that does not resolve is reported as the extension not found, not as a bad location.
  if (!::realpath(bundlePath.c_str(), resolved)) return notFound;
  // From the canonical bundle on, each step is opened without following links.
  UniqueFd dir(::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return notFound;
  // Each step is opened relative to the previous descriptor, which it replaces, so only the
  // innermost folder stays open.
  for (const std::string& step : {std::string("Contents"), std::string("Library"),
                                  std::string("SystemExtensions"), folderName(identifier)}) {
    dir = openDirectoryAt(dir.get(), step.c_str());
    if (!dir) return notFound;
  }
  ExtensionCandidate candidate;
  std::string reason;
  // The text is kept as read, so install stores exactly what was parsed.
  if (!readRegularFileAt(dir.get(), kInfoName, kMaxInfoBytes, &candidate.infoText, &reason))
    return notFound;
  PlatformError error;
  auto info = parseInfo(candidate.infoText, &error);
  if (!info) return error;
  if (info->identifier != identifier) {
    return makeError(OSSystemExtensionError::validationFailed,
                     "the extension's identifier does not match");
  }
  candidate.info = std::move(*info);
  // O_NONBLOCK keeps a FIFO or device under that name from blocking the open; fstat then rejects
  // anything but a regular file, and the flags are cleared afterwards.
  candidate.executable.reset(::openat(dir.get(), candidate.info.executableName.c_str(),
                                      O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!candidate.executable) return notFound;
  struct stat st {};
  // Checked on the open descriptor, so the file vetted is the same one install later copies.
  if (::fstat(candidate.executable.get(), &st) != 0 || !trustedExecutable(st)) {
    return makeError(OSSystemExtensionError::codeSignatureInvalid,
                     "the extension's executable must be owned by root and writable only by root");
  }
  ::fcntl(candidate.executable.get(), F_SETFL, 0);
  return candidate;
}

std::optional<PlatformError> ExtensionRegistry::install(ExtensionCandidate& candidate,
                                                        uid_t activatedBy) {
  const auto failed =
      makeError(OSSystemExtensionError::unknown, "the extension could not be installed");
  const std::string name = folderName(candidate.info.identifier);
  // A random part in the staging name keeps two installs of one identifier from sharing a folder.
  const fs::path staging = directory_ / ("." + name + "." + randomIdentifier());
  if (::mkdir(staging.c_str(), 0755) != 0) return failed;
  std::error_code ec;
  std::string reason;
  const json activation = {{"uid", activatedBy}};
  // Any failure here removes the staging folder and leaves the installed copy untouched.
  if (!writeFileAtomically(staging / kInfoName, candidate.infoText, 0644, &reason) ||
      !writeFileAtomically(staging / kActivationName, activation.dump(), 0644, &reason) ||
      !copyFile(candidate.executable.get(), staging / candidate.info.executableName, 0755,
                &reason) ||
      ::chmod(staging.c_str(), 0755) != 0) {
    fs::remove_all(staging, ec);
    return failed;
  }
  const fs::path target = directory_ / name;
  const fs::path retired = directory_ / ("." + name + ".old." + randomIdentifier());
  // symlink_status, so a link at the target, even a dangling one, counts as present and is moved
  // aside.
  const bool replacing = fs::exists(fs::symlink_status(target, ec));
  // Replacing takes two renames: the old folder goes to a hidden name, then staging moves in.
  // Between them the target is briefly absent, and installed() returns nullopt.
  if (replacing && ::rename(target.c_str(), retired.c_str()) != 0) {
    fs::remove_all(staging, ec);
    return failed;
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    // When moving in fails, the old copy is renamed back to the target.
    if (replacing) ::rename(retired.c_str(), target.c_str());
    fs::remove_all(staging, ec);
    return failed;
  }
  // The old copy is deleted only after the new one is in place; errors are ignored through ec.
  if (replacing) fs::remove_all(retired, ec);
  return std::nullopt;
}

std::optional<uid_t> ExtensionRegistry::activatedBy(const std::string& identifier) const {
  if (!validIdentifier(identifier)) return std::nullopt;
  std::string text;
  std::string reason;
  if (!readRegularFile(directory_ / folderName(identifier) / kActivationName, kMaxInfoBytes, &text,
                       &reason)) {
    return std::nullopt;
  }
  // The text is parsed with exceptions off, and the "uid" field is read as a 32-bit unsigned
  // number.
  return wire::field<std::uint32_t>(json::parse(text, nullptr, false), "uid");
}

std::optional<PlatformError> ExtensionRegistry::remove(const std::string& identifier,
                                                       uid_t requester) {
  if (!installed(identifier)) {
    return makeError(OSSystemExtensionError::extensionNotFound, "the extension is not installed");
  }
  const fs::path target = directory_ / folderName(identifier);
  // Root may remove any extension; anyone else only when the recorded uid equals theirs, so an
  // unreadable Activation.json refuses them.
  if (requester != 0) {
    const auto uid = activatedBy(identifier);
    if (!uid || *uid != requester) {
      return makeError(OSSystemExtensionError::authorizationRequired,
                       "only the user that activated the extension can remove it");
    }
  }
  const fs::path retired =
      directory_ / ("." + folderName(identifier) + ".old." + randomIdentifier());
  // The rename takes the identifier away in one step, so a remove_all that stops partway never
  // leaves a half-deleted folder under the installed name.
  if (::rename(target.c_str(), retired.c_str()) != 0) {
    return makeError(OSSystemExtensionError::unknown, "the extension could not be removed");
  }
  std::error_code ec;
  fs::remove_all(retired, ec);
  return std::nullopt;
}

std::variant<UniqueFd, PlatformError> ExtensionRegistry::openExecutable(
    const std::string& identifier) const {
  // The stored info supplies the executable's name and must itself be valid and match the
  // identifier.
  auto info = installed(identifier);
  if (!info)
    return makeError(NEVPNError::configurationInvalid, "the provider's extension is not activated");
  // The folder is opened without following a link, then the executable is opened relative to it,
  // as in inspect.
  UniqueFd dir(::open((directory_ / folderName(identifier)).c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir)
    return makeError(NEVPNError::configurationInvalid, "the provider's extension is not activated");
  UniqueFd fd(::openat(dir.get(), info->executableName.c_str(),
                       O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  // A failed open ends here too, with the same error as an untrusted file.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !trustedExecutable(st)) {
    return makeError(NEVPNError::configurationInvalid,
                     "the provider's executable is not owned by root or is writable by others");
  }
  ::fcntl(fd.get(), F_SETFL, 0);
  return fd;
}

}  // namespace harbrix::platform
