#include "platform/netconfig/file_replacement.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/unique_fd.h"

namespace harbrix::platform::netconfig {

namespace {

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

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool replaceFile(const std::string& path, const std::string& content, mode_t mode,
                 NetconfigError* error) {
  std::string temporary = path + ".harbrix-XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) {
    *error = errnoError(-errno, "cannot create a temporary file beside " + path);
    return false;
  }
  bool written =
      ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), content) && ::fsync(fd.get()) == 0;
  int savedErrno = errno;
  fd.reset();
  if (!written || ::rename(temporary.c_str(), path.c_str()) < 0) {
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

}  // namespace harbrix::platform::netconfig
