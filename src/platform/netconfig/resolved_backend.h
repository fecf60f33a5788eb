#pragma once
// The resolvectl invocations of the systemd-resolved backend.

#include <chrono>
#include <string>
#include <vector>

#include "platform/netconfig/dns_configurator.h"

namespace harbrix::platform {

// The argument lists (without the program name) that put `settings` on the
// tunnel's link, in order: its servers, then its domains when there are any.
// For a full tunnel the routing domain "~." makes the tunnel's servers answer
// every name, not only names under the search domains.
std::vector<std::vector<std::string>> resolvectlArguments(const DnsSettings& settings);

// Runs the program at the absolute path `program` with `arguments` (no
// shell), a fixed PATH and LC_ALL=C, its standard streams on /dev/null.
// True when it exits with status 0 by `deadline`; killed then. Only this
// call reaps it: it raises no SIGCHLD and waitpid(-1) elsewhere in the
// process (another thread reaping its own children) never sees it.
bool runHelper(const char* program, const std::vector<std::string>& arguments,
               std::chrono::steady_clock::time_point deadline, std::string* error);

// Drops every setting of the link `interfaceName` in systemd-resolved
// ("resolvectl revert"); failures (resolved gone, link unknown) are ignored.
void revertResolvedLink(const std::string& interfaceName);

}  // namespace harbrix::platform
