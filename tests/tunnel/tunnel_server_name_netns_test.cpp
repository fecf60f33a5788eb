// A server by name: an endpoint given as a host name connects. netextd (and
// so the extension it starts) runs in a private mount namespace whose
// /etc/hosts names the server, so the extension resolves the name with the
// system's resolver exactly as on a real host.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "tunnel_end_to_end.h"

namespace harbrix::e2e {
namespace {

struct ServerName {
  const char* name;
  const char* host;
  bool ipv6;
};

// Test names in ctest show the case, not its bytes.
void PrintTo(const ServerName& c, std::ostream* out) {
  *out << c.name;
}

class TunnelServerName : public TunnelEndToEnd, public ::testing::WithParamInterface<ServerName> {
 protected:
  void SetUp() override {
    if (auto why = endToEndSkipReason({"unshare", "mount", "sh"})) GTEST_SKIP() << *why;
    TunnelEndToEnd::SetUp();
  }

  std::vector<std::string> serviceLauncher() override {
    const std::string hosts = net->writeFile(
        "hosts", "127.0.0.1 localhost\n" + std::string(netns::NetnsPair::rightAddress) +
                     " vpn.harbrix.test\n" + kServerUnderlay6 + " vpn6.harbrix.test\n");
    // Readable by all like the /etc/hosts it stands in for: the extension
    // resolves as an account of its own.
    ::chmod(hosts.c_str(), 0644);
    return {"unshare",
            "--mount",
            "--propagation",
            "private",
            "sh",
            "-c",
            "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
            hosts};
  }
};

TEST_P(TunnelServerName, EndpointGivenByHostNameConnects) {
  const ServerName c = GetParam();
  if (c.ipv6) {
    ASSERT_NO_FATAL_FAILURE(addUnderlayIPv6());
  }
  ASSERT_NO_FATAL_FAILURE(startServer());
  ClientOptions options;
  options.endpoint = std::string(c.host) + ":" + std::to_string(kServerPort);
  ASSERT_NO_FATAL_FAILURE(connect(configuration(options)));
  const auto ping = netns::pingUntilReply(*net, net->left(), kServerTunnelAddress);
  EXPECT_EQ(ping.exitCode, 0) << ping.output;
  const auto endpoints = server({"wg", "show", serverInterface, "endpoints"});
  const std::string expected = c.ipv6 ? "[" + std::string(kClientUnderlay6) + "]:"
                                      : std::string(netns::NetnsPair::leftAddress) + ":";
  EXPECT_NE(endpoints.output.find(expected), std::string::npos) << endpoints.output;
  ASSERT_NO_FATAL_FAILURE(disconnect());
}

INSTANTIATE_TEST_SUITE_P(Names, TunnelServerName,
                         ::testing::Values(ServerName{"IPv4Name", "vpn.harbrix.test", false},
                                           ServerName{"IPv6Name", "vpn6.harbrix.test", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace harbrix::e2e
