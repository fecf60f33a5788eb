// The resolv.conf backend: the original file (or symbolic link, or its
// absence) is kept in memory, the file is replaced by rename() from a
// temporary file in the same directory, and the original comes back the same
// way. rename() replaces a symbolic link itself, never the file it points to.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/netconfig/dns_configurator.h"

namespace harbrix::platform {

namespace {

// What was at the path before apply().
struct Original {
  enum class Kind { absent, file, symlink } kind = Kind::absent;
  std::string content;   // file contents or link target
  mode_t mode = 0644;
};

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::optional<std::string> readAll(int fd, std::string* error) {
  std::string content;
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errnoText("cannot read");
      return std::nullopt;
    }
    if (n == 0) return content;
    content.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<Original> readOriginal(const std::string& path, std::string* error) {
  Original original;
  struct stat info {};
  if (::lstat(path.c_str(), &info) < 0) {
    if (errno == ENOENT) return original;
    *error = errnoText("cannot inspect " + path);
    return std::nullopt;
  }
  if (S_ISLNK(info.st_mode)) {
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
      *error = "cannot read the link " + path;
      return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(n));
    original.kind = Original::Kind::symlink;
    original.content = target;
    return original;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = path + " is not a regular file";
    return std::nullopt;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = errnoText("cannot open " + path);
    return std::nullopt;
  }
  auto content = readAll(fd, error);
  ::close(fd);
  if (!content) {
    *error += " " + path;
    return std::nullopt;
  }
  original.kind = Original::Kind::file;
  original.content = std::move(*content);
  original.mode = info.st_mode & 07777;
  return original;
}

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

// Writes `content` to a new file beside `path` and renames it over `path`.
bool replaceFile(const std::string& path, const std::string& content, mode_t mode,
                 std::string* error) {
  std::string temporary = path + ".harbrix-XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = errnoText("cannot create a temporary file beside " + path);
    return false;
  }
  bool written = ::fchmod(fd, mode) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
  int savedErrno = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) < 0) {
    if (written) savedErrno = errno;
    ::unlink(temporary.c_str());
    errno = savedErrno;
    *error = errnoText("cannot write " + path);
    return false;
  }
  return true;
}

bool replaceWithSymlink(const std::string& path, const std::string& target, std::string* error) {
  // mkostemp only reserves a unique name; the link takes its place.
  std::string temporary = path + ".harbrix-XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = errnoText("cannot create a temporary file beside " + path);
    return false;
  }
  ::close(fd);
  ::unlink(temporary.c_str());
  if (::symlink(target.c_str(), temporary.c_str()) < 0 ||
      ::rename(temporary.c_str(), path.c_str()) < 0) {
    *error = errnoText("cannot restore the link " + path);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::string resolvConfText(const DnsSettings& settings) {
  std::string text = "# Written by Harbrix while its tunnel " + settings.interfaceName +
                     " runs; the previous file returns when it stops.\n";
  for (const IpAddress& server : settings.servers) text += "nameserver " + server.text() + "\n";
  if (!settings.searchDomains.empty()) {
    text += "search";
    for (const std::string& domain : settings.searchDomains) text += " " + domain;
    text += "\n";
  }
  return text;
}

class ResolvConfConfigurator final : public DnsConfigurator {
 public:
  explicit ResolvConfConfigurator(std::string path) : path_(std::move(path)) {}
  ~ResolvConfConfigurator() override { restore(); }

  bool apply(const DnsSettings& settings, std::string* error) override {
    restore();
    auto original = readOriginal(path_, error);
    if (!original) return false;
    std::string text = resolvConfText(settings);
    mode_t mode = original->kind == Original::Kind::file ? original->mode : 0644;
    if (!replaceFile(path_, text, mode, error)) return false;
    original_ = std::move(original);
    written_ = std::move(text);
    return true;
  }

  void restore() override {
    if (!original_) return;
    Original original = std::move(*original_);
    original_.reset();
    // Someone else rewrote the file meanwhile (a DHCP client, the admin):
    // their version is newer than ours and stays.
    std::string ignored;
    auto current = readOriginal(path_, &ignored);
    if (!current || current->kind != Original::Kind::file || current->content != written_) return;
    switch (original.kind) {
      case Original::Kind::absent:
        ::unlink(path_.c_str());
        break;
      case Original::Kind::file:
        replaceFile(path_, original.content, original.mode, &ignored);
        break;
      case Original::Kind::symlink:
        replaceWithSymlink(path_, original.content, &ignored);
        break;
    }
  }

 private:
  std::string path_;
  std::optional<Original> original_;  // present while our file is in place
  std::string written_;
};

}  // namespace

std::unique_ptr<DnsConfigurator> makeResolvConfConfigurator(const std::string& path) {
  return std::make_unique<ResolvConfConfigurator>(path);
}

}  // namespace harbrix::platform
