#pragma once
// Starting a provider executable with its control socket on fd 3, under the
// system account set aside for providers.

#include <sys/types.h>

#include <optional>
#include <string>

#include "shared/unique_fd.h"

namespace harbrix::platform {

// The account providers run as: a uid and gid of their own, owning nothing
// of root's.
struct ProviderAccount {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Looks `name` up in the user database; nullopt with *problem saying why
// providers cannot run: no such account, or one that is root's or nobody's
// (a provider under those would share a uid with processes it must not).
std::optional<ProviderAccount> findProviderAccount(const std::string& name, std::string* problem);

struct ProviderProcess {
  pid_t pid = -1;    // also its process group: the provider runs in its own session
  UniqueFd control;  // netextd's end of the control socketpair
  UniqueFd errors;   // netextd's end of the pipe that is the provider's standard error
  // The kernel refuses any descriptor the provider sends on it; otherwise the
  // channel must hand on what arrives rather than close it (DescriptorDisposer).
  bool refusesDescriptors = false;
};

// Runs the opened executable (fexecve) as `account`, with no supplementary
// group, stdin and stdout on /dev/null, stderr on a pipe whose other end is
// `errors` (for ProviderLogRelay), "/" as its folder, a minimal
// environment and the other end of a new socketpair as fd 3. Of root's
// capabilities it keeps only binding a low port (CAP_NET_BIND_SERVICE), when
// netextd itself holds it; nothing it runs can gain more. nullopt with errno set when it cannot be
// started, also for an account of uid or gid 0. With `kernelRefusal`, netextd's end refuses passed
// descriptors from before the provider exists.
std::optional<ProviderProcess> spawnProvider(int executableFd, const ProviderAccount& account,
                                             bool kernelRefusal);

// Ends the provider and everything it started.
void killProvider(pid_t pid);

}  // namespace harbrix::platform
