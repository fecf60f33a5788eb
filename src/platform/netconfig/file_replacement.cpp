/*
 * replaceFile writes the content into a mkostemp file beside the target, sets its mode, fsyncs it,
 * renames it over the target and then fsyncs the folder. removeReplacementLeftovers finds stray
 * temporaries by the same mark and letter count that replaceFile's template uses, so the two must
 * change together.
 */
#include "platform/netconfig/file_replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "shared/unique_fd.h"

namespace harbrix::platform::netconfig {

namespace {

// Loops over partial writes and retries on EINTR. A write of zero bytes counts as a failure, so
// the loop cannot spin.
bool writeAll(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Examples: "/etc/resolv.conf" gives "/etc", "/resolv.conf" gives "/", and "resolv.conf" gives
// ".".
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

constexpr std::string_view kTemporaryMark = ".harbrix-";
// mkostemp's: six of [A-Za-z0-9].
constexpr std::size_t kTemporaryLetters = 6;

// Example: for base "resolv.conf" (11 characters), a match has exactly 11 + 9 + 6 = 26 characters:
// the base, then the mark, then six ASCII letters or digits.
bool isTemporaryName(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + kTemporaryMark.size() + kTemporaryLetters ||
      name.substr(0, base.size()) != base ||
      name.substr(base.size(), kTemporaryMark.size()) != kTemporaryMark) {
    return false;
  }
  const std::string_view letters = name.substr(base.size() + kTemporaryMark.size());
  return std::all_of(letters.begin(), letters.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

bool replaceFile(const std::string& path, const std::string& content, mode_t mode,
                 NetconfigError* error) {
  // mkostemp replaces the six trailing X in place, which is why the string's own writable buffer
  // is passed.
  std::string temporary = path + std::string(kTemporaryMark) + std::string(kTemporaryLetters, 'X');
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) {
    *error = errnoError(-errno, "cannot create a temporary file beside " + path);
    return false;
  }
  bool written =
      ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), content) && ::fsync(fd.get()) == 0;
  // Saved before the descriptor is closed, since closing may overwrite errno.
  int savedErrno = errno;
  fd.reset();
  if (!written || ::rename(temporary.c_str(), path.c_str()) < 0) {
    // When the writes succeeded, the failure was rename's, so its errno is reported instead.
    if (written) savedErrno = errno;
    ::unlink(temporary.c_str());
    *error = errnoError(-savedErrno, "cannot write " + path);
    return false;
  }
  // The rename itself reaches the disk only with the folder.
  const UniqueFd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return true;
}

void removeReplacementLeftovers(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A raw descriptor, because fdopendir takes it over only when it succeeds.
  const int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  DIR* listing = ::fdopendir(folder);
  if (!listing) {
    ::close(folder);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (!isTemporaryName(entry->d_name, base)) continue;
    struct stat info {};
    // unlinkat() removes a name, never what a link points to; the check
    // only spares what is not ours to remove.
    if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
      ::unlinkat(folder, entry->d_name, 0);
    }
  }
  ::closedir(listing);  // closes `folder` too
}

}  // namespace harbrix::platform::netconfig
