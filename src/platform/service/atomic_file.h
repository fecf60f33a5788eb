#pragma once
// Writes a file so that readers see the old or the new content, never a mix:
// temporary file in the same folder, fsync, rename, fsync of the folder.

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace harbrix::platform {

bool writeFileAtomically(const std::filesystem::path& path, std::string_view content, mode_t mode,
                         std::string* error);
// Reads a regular file (not following a final symlink) of at most maxBytes.
bool readRegularFile(const std::filesystem::path& path, std::size_t maxBytes, std::string* content,
                     std::string* error);
bool readRegularFileAt(int dirFd, const char* name, std::size_t maxBytes, std::string* content,
                       std::string* error);
// A random identifier: 32 lowercase hexadecimal digits.
std::string randomIdentifier();

}  // namespace harbrix::platform
