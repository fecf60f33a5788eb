#pragma once

// Waits for the events a test orders itself by, where Linux shows them:
//
//   - a thread blocked in a given system call (its state in /proc), so that
//     what the test does next reaches a waiter, not a thread on its way;
//   - the peer of a connected socket having read everything sent to it
//     (SIOCOUTQ counts what the peer has not yet taken off its queue);
//   - a background process having written a text (inotify on its output).
//
// Kernel state has no notification for the first two, so they are checked
// in a loop that yields; the limit only turns a hang into a failure.

#include <linux/sockios.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>

#include "netns_pair.h"

namespace harbrix::netns {

// True when thread `tid` of this process sleeps inside one of `syscalls`.
inline bool blockedIn(pid_t tid, std::initializer_list<long> syscalls) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream statFile(task + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The state follows the command name, which may itself hold ") ".
  const auto close = stat.rfind(") ");
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S')
    return false;
  std::ifstream syscallFile(task + "/syscall");
  long number = -1;
  if (!(syscallFile >> number)) return false;  // "running"
  for (long s : syscalls) {
    if (s == number) return true;
  }
  return false;
}

inline bool waitUntilBlockedIn(pid_t tid, std::initializer_list<long> syscalls,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!blockedIn(tid, syscalls)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// True once the peer of the connected stream socket `fd` has read every
// byte written to it.
inline bool waitUntilPeerHasRead(int fd,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int unread = 0;
    if (::ioctl(fd, SIOCOUTQ, &unread) != 0) return false;
    if (unread == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
}

// Waits until `process` has written `text`: blocks on inotify for each
// write to its output file. False when it has not after `limit`.
inline bool waitForOutput(const BackgroundProcess& process, const std::string& text,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return false;
  // Watched before the first look, so no write falls between look and wait.
  const bool watched =
      ::inotify_add_watch(watch, process.outputPath().c_str(), IN_MODIFY | IN_CLOSE_WRITE) >= 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool found = false;
  while (watched && !(found = process.output().find(text) != std::string::npos)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{watch, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    char events[4096];
    while (::read(watch, events, sizeof events) > 0) {
    }
  }
  ::close(watch);
  return found;
}

}  // namespace harbrix::netns
