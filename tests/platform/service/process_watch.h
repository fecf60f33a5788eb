#pragma once
// What the tests watch of a process that cannot tell them: the descriptors it
// holds, and a condition checked until it holds.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>

namespace harbrix::testing {

// How many descriptors process `pid` holds open.
std::size_t openDescriptors(pid_t pid);

// Checks `condition` until it holds, yielding in between; the limit only
// turns a hang into a failure.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace harbrix::testing
