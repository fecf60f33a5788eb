#include "tunnel/process_capabilities.h"

#include <dirent.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace harbrix {

namespace {

// CAP_NET_BIND_SERVICE is 10: in the first word of each set.
constexpr std::uint32_t kLowPorts = 1u << CAP_NET_BIND_SERVICE;

// How long the other threads have to give it up; they take microseconds.
constexpr std::chrono::seconds kDropBound{5};
// How often the threads are looked at again without an answer: a thread
// that was ending when it was asked never answers, and leaves /proc soon.
constexpr std::chrono::milliseconds kRecheck{10};

// Clears CAP_NET_BIND_SERVICE from the calling thread's sets (the ambient
// one follows the permitted one). Raw system calls only: a signal handler
// runs it.
void dropLowPortsInThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  data[0].effective &= ~kLowPorts;
  data[0].permitted &= ~kLowPorts;
  data[0].inheritable &= ~kLowPorts;
  ::syscall(SYS_capset, &header, data);
}

// Counts the threads that ran the handler; made once, with the handler.
int answers = -1;

void onDropRequest(int) {
  const int saved = errno;
  dropLowPortsInThisThread();
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(answers, &one, sizeof one);
  errno = saved;
}

// The signal whose handler gives the capability up, installed for good: a
// request still queued when the last thread has answered must not meet the
// default action, which ends the process. -1 when it cannot be installed.
int dropSignal() {
  static const int number = [] {
    answers = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (answers < 0) return -1;
    struct sigaction action {};
    action.sa_handler = onDropRequest;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGRTMIN, &action, nullptr) == 0 ? static_cast<int>(SIGRTMIN) : -1;
  }();
  return number;
}

// Whether thread `tid` of this process holds the capability in any set;
// false once it has ended.
bool holdsLowPorts(const std::string& tid) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  for (std::string line; std::getline(status, line);) {
    const bool set = line.rfind("CapInh:", 0) == 0 || line.rfind("CapPrm:", 0) == 0 ||
                     line.rfind("CapEff:", 0) == 0 || line.rfind("CapAmb:", 0) == 0;
    if (set && (std::strtoull(line.c_str() + 7, nullptr, 16) & kLowPorts) != 0) return true;
  }
  return false;
}

// The other threads of this process that hold it; false when the threads
// cannot be told.
bool otherHolders(std::vector<pid_t>* holders) {
  holders->clear();
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return false;
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  while (const dirent* entry = ::readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (tid > 0 && tid != self && holdsLowPorts(entry->d_name)) holders->push_back(tid);
  }
  ::closedir(tasks);
  return true;
}

// Capabilities belong to each thread, and a thread can change only its own:
// each other thread is sent a signal whose handler gives the capability up
// (as libpsx does, and glibc for setuid), until none holds it. A thread made
// meanwhile by one that had not yet answered inherits the capability and is
// found in the next round. False when that cannot be done in time (no /proc,
// or a thread that blocks the signal).
bool dropLowPortsInOtherThreads() {
  std::vector<pid_t> holders;
  if (!otherHolders(&holders)) return false;
  if (holders.empty()) return true;
  const int signal = dropSignal();
  if (signal < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + kDropBound;
  std::set<pid_t> asked;
  for (;;) {
    for (const pid_t tid : holders) {
      // One request each: a thread that has not answered yet still will.
      if (asked.insert(tid).second) ::syscall(SYS_tgkill, ::getpid(), tid, signal);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd answer{answers, POLLIN, 0};
    if (::poll(&answer, 1, static_cast<int>(std::min(left, kRecheck).count())) > 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto n = ::read(answers, &count, sizeof count);
    }
    if (!otherHolders(&holders)) return false;
    if (holders.empty()) return true;
  }
}

}  // namespace

void clearAmbientCapabilities() {
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
}

void keepLowPortBindingOnlyFor(std::optional<std::uint16_t> listenPort) {
  // The kernel's default bound for unprivileged ports; where a system lowers
  // it, keeping the capability for a port between is merely unneeded.
  constexpr std::uint16_t kFirstUnprivilegedPort = 1024;
  if (listenPort && *listenPort != 0 && *listenPort < kFirstUnprivilegedPort) return;
  // This thread first, so that every thread it makes from now on is born
  // without it.
  dropLowPortsInThisThread();
  if (!dropLowPortsInOtherThreads()) {
    // Never run on with a thread that could still bind a low port.
    std::fputs("harbrix-tunnel: cannot give up binding low ports in every thread\n", stderr);
    std::_Exit(1);
  }
}

}  // namespace harbrix
