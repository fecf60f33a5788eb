// The resolv.conf backend: the original file (or symbolic link, or its
// absence) is kept in memory (and in the caller's journal), the file is replaced by rename() from a
// temporary file in the same directory, and the original comes back the same
// way. rename() replaces a symbolic link itself, never the file it points to.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/netconfig/dns_configurator.h"
#include "platform/netconfig/file_replacement.h"
#include "platform/netconfig/resolved_backend.h"
#include "shared/unique_fd.h"

namespace harbrix::platform::netconfig {

namespace {

// What was at the path before apply().
struct Original {
  // These defaults describe a missing path: readOriginal returns them unchanged on ENOENT, and the
  // 0644 mode is then used for the file that apply() writes.
  DnsChange::Original kind = DnsChange::Original::absent;
  std::string content;  // file contents or link target
  mode_t mode = 0644;
};

// Reads fd to end of file, retrying reads cut short by a signal. On a read error it sets *error
// without the path, which the caller appends.
std::optional<std::string> readAll(int fd, NetconfigError* error) {
  std::string content;
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errnoError(-errno, "cannot read");
      return std::nullopt;
    }
    if (n == 0) return content;
    content.append(chunk, static_cast<std::size_t>(n));
  }
}

// Uses lstat so that a symbolic link at path is recorded as its target text rather than followed.
// Anything other than a link or a regular file is refused with -EINVAL.
std::optional<Original> readOriginal(const std::string& path, NetconfigError* error) {
  Original original;
  struct stat info {};
  if (::lstat(path.c_str(), &info) < 0) {
    if (errno == ENOENT) return original;
    *error = errnoError(-errno, "cannot inspect " + path);
    return std::nullopt;
  }
  if (S_ISLNK(info.st_mode)) {
    // The buffer is one byte longer than the size lstat reported, so a target that grew before
    // readlink fills it and is caught below rather than passed on truncated.
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
      *error = {n < 0 ? -errno : -ENAMETOOLONG, "cannot read the link " + path};
      return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(n));
    original.kind = DnsChange::Original::symlink;
    original.content = target;
    return original;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = {-EINVAL, path + " is not a regular file"};
    return std::nullopt;
  }
  // O_NOFOLLOW makes the open fail if a link took the file's place after lstat.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    *error = errnoError(-errno, "cannot open " + path);
    return std::nullopt;
  }
  auto content = readAll(fd.get(), error);
  if (!content) {
    error->message += " " + path;
    return std::nullopt;
  }
  original.kind = DnsChange::Original::file;
  original.content = std::move(*content);
  // Keeps the permission, setuid, setgid and sticky bits; for example, 0100644 becomes 0644.
  original.mode = info.st_mode & 07777;
  return original;
}

// Creates the link under a temporary name beside path and renames it over path, so the swap
// happens in one step. On failure it unlinks the temporary name and sets *error.
bool replaceWithSymlink(const std::string& path, const std::string& target, NetconfigError* error) {
  // mkostemp only reserves a unique name; the link takes its place.
  std::string temporary = path + ".harbrix-XXXXXX";
  if (!UniqueFd(::mkostemp(temporary.data(), O_CLOEXEC))) {
    *error = errnoError(-errno, "cannot create a temporary file beside " + path);
    return false;
  }
  ::unlink(temporary.c_str());
  if (::symlink(target.c_str(), temporary.c_str()) < 0 ||
      ::rename(temporary.c_str(), path.c_str()) < 0) {
    *error = errnoError(-errno, "cannot restore the link " + path);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Two servers and two search domains give the header line, two nameserver lines and one search
// line naming both domains. With no domains, the search line is left out.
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

  // Calls restore() first, so a repeated apply reads back the host's file rather than its own
  // earlier text. The change goes to beforeChange before the file is touched, and nothing is
  // written if that call refuses. change_ is set only after replaceFile succeeds.
  bool apply(const DnsSettings& settings, NetconfigError* error) override {
    restore();
    auto original = readOriginal(path_, error);
    if (!original) return false;
    DnsChange change;
    change.backend = DnsChange::Backend::resolvConf;
    change.path = path_;
    change.original = original->kind;
    change.originalContent = std::move(original->content);
    change.originalMode = original->mode;
    change.written = resolvConfText(settings);
    if (settings.beforeChange && !settings.beforeChange(change, error)) return false;
    // A link or a missing path has no mode of its own, so the new file gets 0644.
    mode_t mode = original->kind == DnsChange::Original::file ? original->mode : 0644;
    if (!replaceFile(path_, change.written, mode, error)) return false;
    change_ = std::move(change);
    return true;
  }

  // Takes the change out of change_ before undoing it, so a second call, such as the one from the
  // destructor, does nothing.
  void restore() override {
    if (!change_) return;
    DnsChange change = std::move(*change_);
    change_.reset();
    undoDnsChange(change);
  }

 private:
  std::string path_;
  std::optional<DnsChange> change_;  // present while our file is in place
};

void undoResolvConfChange(const DnsChange& change) {
  // Someone else rewrote the file meanwhile (a DHCP client, the admin):
  // their version is newer than ours and stays.
  NetconfigError ignored;
  auto current = readOriginal(change.path, &ignored);
  if (!current || current->kind != DnsChange::Original::file ||
      current->content != change.written) {
    return;
  }
  // Failures are dropped because this function returns nothing. In the absent case it only unlinks
  // the file it wrote.
  switch (change.original) {
    case DnsChange::Original::absent:
      ::unlink(change.path.c_str());
      break;
    case DnsChange::Original::file:
      replaceFile(change.path, change.originalContent, static_cast<mode_t>(change.originalMode),
                  &ignored);
      break;
    case DnsChange::Original::symlink:
      replaceWithSymlink(change.path, change.originalContent, &ignored);
      break;
  }
}

}  // namespace

std::unique_ptr<DnsConfigurator> makeResolvConfConfigurator(const std::string& path) {
  return std::make_unique<ResolvConfConfigurator>(path);
}

// Dispatches on the backend recorded in the change, so a journal entry can be undone without the
// configurator that made it.
void undoDnsChange(const DnsChange& change) {
  if (change.backend == DnsChange::Backend::resolved) {
    revertResolvedLink(change.interfaceName);
  } else {
    undoResolvConfChange(change);
  }
}

}  // namespace harbrix::platform::netconfig
