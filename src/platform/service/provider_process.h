#pragma once
// Starting a provider executable with its control socket on fd 3.

#include <sys/types.h>

#include <optional>

#include "shared/unique_fd.h"

namespace harbrix::platform {

struct ProviderProcess {
  pid_t pid = -1;    // also its process group: the provider runs in its own session
  UniqueFd control;  // netextd's end of the control socketpair
};

// Runs the opened executable (fexecve) with stdin and stdout on /dev/null, a
// minimal environment and the other end of a new socketpair as fd 3, with
// no capability but CAP_NET_ADMIN and no way to gain privileges.
// nullopt with errno set when it cannot be started.
std::optional<ProviderProcess> spawnProvider(int executableFd);

// Ends the provider and everything it started.
void killProvider(pid_t pid);

}  // namespace harbrix::platform
