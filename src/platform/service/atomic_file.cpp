/*
 * Reads and replaces small files without following a symlink at the last path element.
 * writeFileAtomically writes a randomly named sibling, syncs it, renames it over the target and
 * syncs the folder. setAside keeps a damaged file under a time-stamped name, either by renaming it
 * away or by writing a given copy, and it reuses an earlier copy with the same content. All
 * readers share readOpenFile, which caps the size both from fstat and while reading.
 */
#include "platform/service/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "shared/own_state_file.h"
#include "shared/unique_fd.h"

namespace harbrix::platform {

namespace fs = std::filesystem;

namespace {

UniqueFd openNoFollow(int dirFd, const char* name) {
  // O_NOFOLLOW makes the open fail on a symlink, and O_NONBLOCK keeps the open from waiting on a
  // FIFO.
  return UniqueFd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
}

// Reads the regular file open at `fd`, of status `st`, of at most maxBytes.
bool readOpenFile(int fd, const struct stat& st, const char* name, std::size_t maxBytes,
                  std::string* content, std::string* error) {
  // The size is checked again while reading because the file can grow after fstat.
  if (static_cast<std::size_t>(st.st_size) > maxBytes) {
    *error = std::string(name) + ": too large";
    return false;
  }
  content->clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string(name) + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    content->append(buffer, static_cast<std::size_t>(n));
    if (content->size() > maxBytes) {
      *error = std::string(name) + ": too large";
      return false;
    }
  }
  return true;
}

// A copy of `path` that setAside() left earlier, this user's alone, holding
// exactly `content`.
std::optional<fs::path> earlierCopy(const fs::path& path, const std::string& content) {
  const fs::path folder = path.parent_path();
  const std::string prefix = path.filename().string() + ".damaged-";
  // The folder is opened once, so each candidate is opened relative to it.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    UniqueFd fd(openNoFollow(dir.get(), name.c_str()));
    struct stat st {};
    // A candidate must pass whyNotOwnStateFile and have exactly the expected size before its
    // content is read and compared.
    if (!fd || whyNotOwnStateFile(fd.get(), &st) ||
        static_cast<std::size_t>(st.st_size) != content.size()) {
      continue;
    }
    std::string held;
    std::string error;
    // With maxBytes equal to the content size, a file that grew since fstat fails the read.
    if (readOpenFile(fd.get(), st, name.c_str(), content.size(), &held, &error) &&
        held == content) {
      return folder / name;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string randomIdentifier() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may fill fewer bytes than asked or be interrupted, so it is called until all 16
  // bytes are filled or another error stops it.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      break;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // Each byte becomes two lowercase hex digits, high half first, so 16 bytes give 32 characters;
    // byte 0xa5 gives "a5".
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

bool writeFileAtomically(const fs::path& path, std::string_view content, mode_t mode,
                         std::string* error) {
  // The temporary file sits in the target's folder, so the rename stays on one filesystem.
  // Example: /d/state.json gives /d/.state.json. followed by 32 hex digits.
  const fs::path temp =
      path.parent_path() / ("." + path.filename().string() + "." + randomIdentifier());
  // O_EXCL fails rather than reuse a file that already exists at the temporary name.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) {
    *error = "cannot create " + temp.string() + ": " + std::strerror(errno);
    return false;
  }
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin.
    if (n <= 0) {
      *error = std::string("write failed: ") + std::strerror(errno);
      ::unlink(temp.c_str());
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  // fchmod sets the exact mode, since open narrows it by the umask; fsync puts the data on disk
  // before the rename makes the file visible.
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
    *error = std::string("fsync failed: ") + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  fd.reset();
  // rename replaces the target in one step, so a reader sees either the old file or the new one,
  // never a partial one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    *error = std::string("rename failed: ") + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the folder makes the rename durable; a failure here is not reported, since the file is
  // already in place.
  if (dir) ::fsync(dir.get());
  return true;
}

std::optional<fs::path> setAside(const fs::path& path, const std::string* copy,
                                 std::string* error) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char stamp[32] = {};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path.string() + ".damaged-" + stamp;
  if (copy) {
    // When a copy is given, an earlier copy with the same content is returned instead of writing
    // another one.
    if (auto earlier = earlierCopy(path, *copy)) return earlier;
  }
  // Up to 100 names: the bare stamp, then the stamp with -1 to -99 appended, for several
  // set-asides within one second.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string target = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    if (copy) {
      struct stat st {};
      // lstat sees any entry, a symlink included, so the atomic write, which would replace its
      // target, only goes to a free name; a failed write ends the search.
      if (::lstat(target.c_str(), &st) == 0) continue;
      if (writeFileAtomically(target, *copy, 0600, error)) return target;
      return std::nullopt;
    }
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting an earlier set-aside, and any
    // other error ends the search.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return target;
    if (errno != EEXIST) break;
  }
  *error = "cannot set " + path.string() + " aside: " + std::strerror(errno);
  return std::nullopt;
}

bool readRegularFileAt(int dirFd, const char* name, std::size_t maxBytes, std::string* content,
                       std::string* error) {
  UniqueFd fd(openNoFollow(dirFd, name));
  if (!fd) {
    *error = std::string(name) + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // The type is checked on the open descriptor, so it is the type of the file that is actually
  // read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = std::string(name) + ": not a regular file";
    return false;
  }
  return readOpenFile(fd.get(), st, name, maxBytes, content, error);
}

bool readRegularFile(const fs::path& path, std::size_t maxBytes, std::string* content,
                     std::string* error) {
  UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    *error = path.parent_path().string() + ": " + std::strerror(errno);
    return false;
  }
  return readRegularFileAt(dir.get(), path.filename().c_str(), maxBytes, content, error);
}

bool readOwnStateFile(const fs::path& path, std::size_t maxBytes, std::string* content,
                      std::string* error) {
  const std::string name = path.filename().string();
  UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // When the folder cannot be opened, fd stays empty and both failures take the same error path.
  UniqueFd fd(dir ? openNoFollow(dir.get(), name.c_str()) : UniqueFd());
  if (!fd) {
    *error = name + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // whyNotOwnStateFile fills st and gives a reason when it refuses the file, and that reason
  // becomes the error text.
  if (auto why = whyNotOwnStateFile(fd.get(), &st)) {
    *error = name + ": " + *why;
    return false;
  }
  return readOpenFile(fd.get(), st, name.c_str(), maxBytes, content, error);
}

}  // namespace harbrix::platform
