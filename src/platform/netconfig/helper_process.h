#pragma once
// Running a helper program (resolvectl) from a process with other threads
// that reap their own children.

#include <chrono>
#include <string>
#include <vector>

#include "platform/netconfig/netconfig_error.h"

namespace harbrix::platform::netconfig {

// Runs the program at the absolute path `program` with `arguments` (no
// shell), a fixed PATH and LC_ALL=C, its standard streams on /dev/null.
// True when it exits with status 0 by `deadline`; killed then (-ETIMEDOUT);
// another status is -EIO. Only this
// call reaps it: it raises no SIGCHLD and waitpid(-1) elsewhere in the
// process (another thread reaping its own children) never sees it.
bool runHelper(const char* program, const std::vector<std::string>& arguments,
               std::chrono::steady_clock::time_point deadline, NetconfigError* error);

}  // namespace harbrix::platform::netconfig
