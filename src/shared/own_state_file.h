#pragma once
// A root service acts upon the files it keeps as its state (the network
// journal, the stored profiles) only when nobody else could have put them
// there or changed them: a folder that was once open to others may hold a
// file planted by anyone.

#include <sys/stat.h>

#include <optional>
#include <string>

namespace harbrix {

// Why the file open at `fd` (opened without following a final link) is not
// this process's own state, as "not ...", or nullopt when it is: a regular
// file of its effective user that no other account may read or write, and
// that has no other name (a hard link planted in the folder may name any
// file of the user's, which would pass the rest).
// *info receives the file's status.
std::optional<std::string> whyNotOwnStateFile(int fd, struct stat* info);

}  // namespace harbrix
