#pragma once
// Replacing a file so that readers see the old or the new content, never a
// mix, also across a crash: a temporary file beside it, fsync, rename, fsync
// of the folder. rename() replaces a symbolic link itself, never its target.

#include <sys/types.h>

#include <string>

#include "platform/netconfig/netconfig_error.h"

namespace harbrix::platform::netconfig {

bool replaceFile(const std::string& path, const std::string& content, mode_t mode,
                 NetconfigError* error);

}  // namespace harbrix::platform::netconfig
