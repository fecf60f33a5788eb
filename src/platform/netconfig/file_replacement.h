#pragma once
// Replacing a file so that readers see the old or the new content, never a
// mix, also across a crash: a temporary file beside it, fsync, rename, fsync
// of the folder. rename() replaces a symbolic link itself, never its target.

#include <sys/types.h>

#include <string>

#include "platform/netconfig/netconfig_error.h"

namespace harbrix::platform::netconfig {

// The temporary file is named "<path>.harbrix-" and six letters or digits.
bool replaceFile(const std::string& path, const std::string& content, mode_t mode,
                 NetconfigError* error);

// Removes the temporary files that replaceFile(path) left beside `path` when
// its process was killed before the rename: regular files of this user
// whose names have exactly that form. Links, folders, other users' files
// and every other name are left alone.
void removeReplacementLeftovers(const std::string& path);

}  // namespace harbrix::platform::netconfig
