#include "platform/netconfig/helper_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace harbrix::platform::netconfig {
namespace {

TEST(HelperProcess, StatusIsItsOwnWhileAnotherThreadReapsChildren) {
  using namespace std::chrono_literals;
  // netextd reaps its providers with waitpid(-1) on its loop thread while
  // the settings are applied on a worker.
  std::atomic<bool> stop{false};
  std::thread reaper([&] {
    while (!stop) {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      std::this_thread::sleep_for(200us);
    }
  });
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
  stop = true;
  reaper.join();
}

}  // namespace
}  // namespace harbrix::platform::netconfig
