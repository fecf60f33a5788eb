// What the extension keeps of the capabilities netextd starts it with, seen
// from outside in every thread while its full tunnel is up: binding a low
// port only when its configuration's ListenPort is one, which it then binds,
// and nothing else (its packets pass the tunnel by their owner, its account).

#include <gtest/gtest.h>
#include <linux/capability.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tunnel_end_to_end.h"

namespace harbrix::e2e {
namespace {

struct ListenPortCase {
  const char* name;
  int listenPort;  // 0: no ListenPort line
  bool keepsLowPortBinding;
};

void PrintTo(const ListenPortCase& c, std::ostream* out) {
  *out << c.name;
}

// The children of `pid`, over all of its threads.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

// A status line's first word ("CapEff" and the like) of `path`.
std::string statusField(const std::filesystem::path& path, const std::string& field) {
  std::ifstream status(path);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream value(line.substr(field.size() + 1));
      std::string word;
      value >> word;
      return word;
    }
  }
  return {};
}

class TunnelCapabilities : public TunnelEndToEnd,
                           public ::testing::WithParamInterface<ListenPortCase> {};

TEST_P(TunnelCapabilities, LowPortBindingStaysOnlyWhenTheListenPortIsLow) {
  const ListenPortCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startServer());
  ClientOptions options;
  if (c.listenPort != 0)
    options.interfaceLines = "ListenPort = " + std::to_string(c.listenPort) + "\n";
  ASSERT_NO_FATAL_FAILURE(connect(configuration(options)));
  const auto ping = netns::pingUntilReply(*net, net->left(), kServerTunnelAddress);
  EXPECT_EQ(ping.exitCode, 0) << ping.output;

  const std::vector<pid_t> children = childrenOf(netextd->pid());
  ASSERT_EQ(children.size(), 1u) << "netextd's one child is the extension";
  // Capabilities are each thread's own: the engine's threads, which bind
  // and send, count as much as the main one.
  int threads = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(children[0]) + "/task", ec)) {
    ++threads;
    const auto status = task.path() / "status";
    const std::uint64_t effective = std::stoull(statusField(status, "CapEff"), nullptr, 16);
    const std::uint64_t lowPorts = 1ULL << CAP_NET_BIND_SERVICE;
    EXPECT_EQ(effective, c.keepsLowPortBinding ? lowPorts : 0)
        << task.path() << " " << std::hex << effective;
    EXPECT_EQ(statusField(status, "CapPrm"), statusField(status, "CapEff")) << task.path();
    EXPECT_EQ(statusField(status, "CapAmb"), "0000000000000000")
        << task.path() << ": nothing the extension would run inherits a capability";
    EXPECT_NE(statusField(status, "Uid"), "0") << task.path();
  }
  EXPECT_GT(threads, 1) << "the engine runs threads of its own";
  if (c.listenPort != 0) {
    // The server knows the client by the port it bound.
    const auto endpoints = server({"wg", "show", serverInterface, "endpoints"});
    EXPECT_NE(endpoints.output.find(":" + std::to_string(c.listenPort)), std::string::npos)
        << endpoints.output;
  }
  ASSERT_NO_FATAL_FAILURE(disconnect());
}

INSTANTIATE_TEST_SUITE_P(ListenPorts, TunnelCapabilities,
                         ::testing::Values(ListenPortCase{"NoListenPort", 0, false},
                                           ListenPortCase{"HighListenPort", 51999, false},
                                           ListenPortCase{"LowListenPort", 853, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace harbrix::e2e
