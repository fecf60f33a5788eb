#include "platform/netconfig/resolved_backend.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace harbrix::platform {
namespace {

using Commands = std::vector<std::vector<std::string>>;

TEST(ResolvedBackend, ArgumentsCarryCanonicalValuesAndRouteEveryNameOnlyForAFullTunnel) {
  struct Case {
    const char* name;
    std::vector<std::string> domains;
    bool fullTunnel;
    Commands expected;
  };
  const Case cases[] = {
      {"split, no domains", {}, false, {{"dns", "harbrix0", "10.70.0.1", "fd70::1"}}},
      {"split with domains",
       {"corp.example"},
       false,
       {{"dns", "harbrix0", "10.70.0.1", "fd70::1"}, {"domain", "harbrix0", "corp.example"}}},
      {"full, no domains",
       {},
       true,
       {{"dns", "harbrix0", "10.70.0.1", "fd70::1"}, {"domain", "harbrix0", "~."}}},
      {"full with domains",
       {"corp.example", "lab.example"},
       true,
       {{"dns", "harbrix0", "10.70.0.1", "fd70::1"},
        {"domain", "harbrix0", "~.", "corp.example", "lab.example"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DnsSettings settings{"harbrix0",
                         {*parseIpAddress("10.70.0.1"), *parseIpAddress("fd70:0:0:0::1")},
                         c.domains,
                         c.fullTunnel};
    EXPECT_EQ(resolvectlArguments(settings), c.expected);
  }
}

TEST(ResolvedBackend, HelperStatusIsItsOwnWhileAnotherThreadReapsChildren) {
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
  std::string error;
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(runHelper("/bin/true", {}, std::chrono::steady_clock::now() + 2s, &error)) << error;
  }
  EXPECT_FALSE(runHelper("/bin/false", {}, std::chrono::steady_clock::now() + 2s, &error));
  EXPECT_EQ(error, "false failed (status 1)");
  EXPECT_FALSE(runHelper("/bin/sh", {"-c", "exit 3"}, std::chrono::steady_clock::now() + 2s, &error));
  EXPECT_EQ(error, "sh -c failed (status 3)");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runHelper("/bin/sleep", {"10"}, start + 100ms, &error));
  EXPECT_EQ(error, "sleep 10 did not finish in time");
  // Ended at its deadline, not when the helper would have ended by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(runHelper("/nonexistent/helper", {}, std::chrono::steady_clock::now() + 2s, &error));
  stop = true;
  reaper.join();
}

}  // namespace
}  // namespace harbrix::platform
