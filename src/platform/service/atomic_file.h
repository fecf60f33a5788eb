#pragma once
// Writes a file so that readers see the old or the new content, never a mix:
// temporary file in the same folder, fsync, rename, fsync of the folder.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace harbrix::platform {

bool writeFileAtomically(const std::filesystem::path& path, std::string_view content, mode_t mode,
                         std::string* error);
// Reads a regular file (not following a final symlink) of at most maxBytes.
bool readRegularFile(const std::filesystem::path& path, std::size_t maxBytes, std::string* content,
                     std::string* error);
bool readRegularFileAt(int dirFd, const char* name, std::size_t maxBytes, std::string* content,
                       std::string* error);
// As readRegularFile, for a file this process keeps as its state: only when
// it is this user's alone (whyNotOwnStateFile), since anything else may have
// been put there or changed by someone else.
bool readOwnStateFile(const std::filesystem::path& path, std::size_t maxBytes, std::string* content,
                      std::string* error);
// Renames whatever is at `path` (file, link, folder) beside itself to
// "<name>.damaged-<UTC time>" (a counter is added when that name is taken);
// with `copy`, writes a copy of `content` there instead and leaves `path`,
// unless an earlier such copy of this user's alone already holds exactly
// that content: then that one is the copy, so that a store read again and
// again as it is leaves one copy, not one per reading.
// The new (or earlier) path, or nullopt with *error.
std::optional<std::filesystem::path> setAside(const std::filesystem::path& path,
                                              const std::string* copy, std::string* error);
// A random identifier: 32 lowercase hexadecimal digits.
std::string randomIdentifier();

}  // namespace harbrix::platform
