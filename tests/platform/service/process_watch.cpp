/*
 * Counts a process's open descriptors from its /proc fd listing, and polls a condition, yielding
 * between tries, until it holds or a deadline passes.
 */
#include "process_watch.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace harbrix::testing {

std::size_t openDescriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  // Any listing error ends the count, so a process that is gone gives 0.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec))
    ++count;
  return count;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace harbrix::testing
