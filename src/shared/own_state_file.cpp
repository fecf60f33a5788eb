#include "shared/own_state_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace harbrix {

std::optional<std::string> whyNotOwnStateFile(int fd, struct stat* info) {
  if (::fstat(fd, info) != 0) return std::string("not examinable: ") + std::strerror(errno);
  if (!S_ISREG(info->st_mode)) return "not a regular file";
  if (info->st_uid != ::geteuid() || (info->st_mode & 077) != 0) return "not this user's alone";
  // A second name of another file of this user's passes the two checks
  // above; acting on it would act on that file.
  if (info->st_nlink != 1) return "not a file with a single link";
  return std::nullopt;
}

}  // namespace harbrix
