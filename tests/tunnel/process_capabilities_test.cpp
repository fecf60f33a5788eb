// The extension gives up binding low ports in every thread it has, not only
// in the one that reads its configuration: threads that exist already (the
// adapter's, which a stop before the first start makes) give it up as well,
// also while they wait in the kernel, and threads made afterwards are born
// without it. Each case runs in a child of its own, whose capabilities are
// its own to lose.

#include "tunnel/process_capabilities.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harbrix {
namespace {

// Whether the status file of a thread shows CAP_NET_BIND_SERVICE in its
// permitted or effective set.
bool holdsLowPorts(const std::string& statusPath) {
  std::ifstream status(statusPath);
  for (std::string line; std::getline(status, line);) {
    const bool set = line.rfind("CapPrm:", 0) == 0 || line.rfind("CapEff:", 0) == 0;
    if (set && (std::strtoull(line.c_str() + 7, nullptr, 16) >> CAP_NET_BIND_SERVICE & 1) != 0)
      return true;
  }
  return false;
}

struct Census {
  int threads = 0;
  int holding = 0;  // of them, those that can bind a low port
};

Census census() {
  Census out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return out;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    ++out.threads;
    if (holdsLowPorts(std::string("/proc/self/task/") + entry->d_name + "/status")) ++out.holding;
  }
  ::closedir(tasks);
  return out;
}

struct Report {
  Census before;
  Census after;
  bool laterThreadHolds = false;
};

// In the child: three threads that wait in the kernel, as the adapter's
// and the engine's do (in poll, in a read, on a condition variable), then
// the configuration's port, then a thread made afterwards.
Report giveUpWithThreadsWaiting(std::optional<std::uint16_t> listenPort) {
  Report report;
  int hold[2];
  if (::pipe2(hold, O_CLOEXEC) != 0) return report;
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    pollfd p{hold[0], POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  });
  threads.emplace_back([&] {
    char byte = 0;
    while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
    }
  });
  threads.emplace_back([&] {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return done; });
  });

  report.before = census();
  keepLowPortBindingOnlyFor(listenPort);
  report.after = census();
  std::thread later([&] { report.laterThreadHolds = holdsLowPorts("/proc/thread-self/status"); });
  later.join();

  ::close(hold[1]);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  released.notify_all();
  for (auto& thread : threads) thread.join();
  ::close(hold[0]);
  return report;
}

TEST(ProcessCapabilities, LowPortBindingIsGivenUpInEveryThreadUnlessTheListenPortIsLow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs CAP_NET_BIND_SERVICE to give up: run as root";
  struct Case {
    const char* name;
    std::optional<std::uint16_t> listenPort;
    bool kept;
  };
  const Case cases[] = {
      {"no ListenPort", std::nullopt, false},
      {"ListenPort 0", 0, false},
      {"a high ListenPort", 51820, false},
      {"a low ListenPort", 853, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      const Report report = giveUpWithThreadsWaiting(c.listenPort);
      const bool sent = ::write(pipeFds[1], &report, sizeof report) == sizeof report;
      ::_exit(sent ? 0 : 1);
    }
    ::close(pipeFds[1]);
    Report report;
    const bool received = ::read(pipeFds[0], &report, sizeof report) == sizeof report;
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(received);

    // The control: every thread could bind a low port before.
    EXPECT_EQ(report.before.threads, 4);
    EXPECT_EQ(report.before.holding, report.before.threads);
    EXPECT_EQ(report.after.threads, 4);
    EXPECT_EQ(report.after.holding, c.kept ? report.after.threads : 0);
    EXPECT_EQ(report.laterThreadHolds, c.kept);
  }
}

}  // namespace
}  // namespace harbrix
