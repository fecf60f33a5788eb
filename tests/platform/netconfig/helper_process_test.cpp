#include "platform/netconfig/helper_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "shared/unique_fd.h"

namespace harbrix::platform::netconfig {
namespace {

// True when thread `tid` of this process sleeps in wait4(), as waitpid() does.
bool blockedInWait(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream statFile(task + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(statFile)),
                         std::istreambuf_iterator<char>());
  const auto close = stat.rfind(") ");
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S')
    return false;
  std::ifstream syscallFile(task + "/syscall");
  long number = -1;
  return static_cast<bool>(syscallFile >> number) && number == SYS_wait4;
}

TEST(HelperProcess, StatusIsItsOwnWhileAnotherThreadReapsChildren) {
  using namespace std::chrono_literals;
  // netextd reaps its providers with waitpid(-1) on its loop thread while
  // the settings are applied on a worker. The reaper here is never late: it
  // sleeps in waitpid(-1) (kept there by a child of its own), which every
  // child's exit wakes, and takes any child it is allowed to see.
  const pid_t own = ::fork();
  ASSERT_GE(own, 0);
  if (own == 0) {
    // Gone with the test, also when the test does not get to kill it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) ::pause();
  }
  std::promise<pid_t> reaperThread;
  std::vector<pid_t> reaped;
  std::thread reaper([&] {
    reaperThread.set_value(::gettid());
    for (;;) {
      const pid_t pid = ::waitpid(-1, nullptr, 0);
      if (pid < 0 && errno == EINTR) continue;
      if (pid <= 0 || pid == own) break;
      reaped.push_back(pid);
    }
  });
  const pid_t tid = reaperThread.get_future().get();
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!blockedInWait(tid) && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_TRUE(blockedInWait(tid)) << "the reaper never waited";
  NetconfigError error;
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(runHelper("/bin/true", {}, std::chrono::steady_clock::now() + 2s, &error))
        << error.message;
  }
  EXPECT_FALSE(runHelper("/bin/false", {}, std::chrono::steady_clock::now() + 2s, &error));
  EXPECT_EQ(error.message, "false failed (status 1)");
  EXPECT_FALSE(
      runHelper("/bin/sh", {"-c", "exit 3"}, std::chrono::steady_clock::now() + 2s, &error));
  EXPECT_EQ(error.message, "sh -c failed (status 3)");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runHelper("/bin/sleep", {"10"}, start + 100ms, &error));
  EXPECT_EQ(error.message, "sleep 10 did not finish in time");
  // Ended at its deadline, not when the helper would have ended by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(runHelper("/nonexistent/helper", {}, std::chrono::steady_clock::now() + 2s, &error));
  // The reaper does reap what it may see: its own child, and nothing else.
  ::kill(own, SIGKILL);
  reaper.join();
  EXPECT_TRUE(reaped.empty()) << "the reaper took a helper's status";
}

TEST(HelperProcess, HoldsNoCopyOfTheCallersDescriptorsWhileItRuns) {
  using namespace std::chrono_literals;
  // A descriptor of the caller's, closed while a helper runs, is closed for
  // good: nothing of the helper's keeps a copy that would make the last
  // close later, in a process the caller waits for.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reading(ends[0]);
  UniqueFd writing(ends[1]);
  char folder[] = "/tmp/harbrix-helper-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string started = std::string(folder) + "/started";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  auto run = std::async(std::launch::async, [&] {
    NetconfigError error;
    return runHelper("/bin/sh", {"-c", "echo $$ > \"$0\"; exec sleep 600", started},
                     std::chrono::steady_clock::now() + 600s, &error);
  });
  // The helper says its pid once it runs.
  std::ifstream fifo(started);
  pid_t helper = 0;
  ASSERT_TRUE(fifo >> helper);
  writing.reset();
  pollfd hangUp{reading.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&hangUp, 1, 10'000), 1) << "a copy of the pipe's writing end lives on";
  EXPECT_NE(hangUp.revents & POLLHUP, 0);
  ::kill(helper, SIGKILL);
  EXPECT_FALSE(run.get());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace harbrix::platform::netconfig
