// IPv6 through the tunnel: a configuration with IPv6 addresses and ::/0 in
// the allowed IPs carries ping and TCP over IPv6 in both directions, over an
// IPv4 underlay and over an IPv6 one ("[fd00::1]:51820").

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tcp_transfer.h"
#include "tunnel_end_to_end.h"

namespace harbrix::e2e {
namespace {

struct Underlay {
  const char* name;
  bool ipv6;
};

// Test names in ctest show the case, not its bytes.
void PrintTo(const Underlay& c, std::ostream* out) {
  *out << c.name;
}

class TunnelIPv6 : public TunnelEndToEnd, public ::testing::WithParamInterface<Underlay> {};

TEST_P(TunnelIPv6, PingAndTcpOverIPv6ReachThePeerInBothDirections) {
  const bool ipv6Underlay = GetParam().ipv6;
  ASSERT_NO_FATAL_FAILURE(addUnderlayIPv6());
  ASSERT_NO_FATAL_FAILURE(startServer(dualStackServer()));
  ClientOptions options = dualStackClient();
  options.endpoint = serverEndpoint(ipv6Underlay);
  ASSERT_NO_FATAL_FAILURE(connect(configuration(options)));

  // The IPv6 default route goes through the tunnel's own table.
  const std::string routes = clientCommand({"ip", "-6", "route", "show", "table", "all"});
  EXPECT_NE(routes.find("default dev harbrix0"), std::string::npos) << routes;
  const std::string addresses = clientCommand({"ip", "-6", "address", "show", "dev", "harbrix0"});
  EXPECT_NE(addresses.find(std::string(kClientTunnelAddress6) + "/128"), std::string::npos)
      << addresses;

  const auto ping = netns::pingUntilReply(*net, net->left(), kServerTunnelAddress6);
  EXPECT_EQ(ping.exitCode, 0) << ping.output << serviceOutput();
  const auto back = net->run(
      net->right(), {"ping", "-n", "-c", "3", "-i", "0.2", "-W", "2", kClientTunnelAddress6});
  EXPECT_EQ(back.exitCode, 0) << back.output;

  // The datagrams travel the underlay this case asks for: the server saw
  // the client's address of that family.
  const auto endpoints = server({"wg", "show", serverInterface, "endpoints"});
  const std::string expected = ipv6Underlay ? "[" + std::string(kClientUnderlay6) + "]:"
                                            : std::string(netns::NetnsPair::leftAddress) + ":";
  EXPECT_NE(endpoints.output.find(expected), std::string::npos) << endpoints.output;

  for (const bool fromClient : {true, false}) {
    netns::TcpTransfer transfer(fromClient ? net->right() : net->left(),
                                fromClient ? kServerTunnelAddress6 : kClientTunnelAddress6,
                                fromClient ? net->left() : net->right(), 4u << 20);
    const auto result = transfer.wait(60s);
    EXPECT_TRUE(result.complete())
        << (fromClient ? "client to server: " : "server to client: ") << result.describe();
  }

  ASSERT_NO_FATAL_FAILURE(disconnect());
  const std::string after = clientCommand({"ip", "-6", "route", "show", "table", "all"});
  EXPECT_EQ(after.find("harbrix0"), std::string::npos) << after;
  const std::string rules = clientCommand({"ip", "-6", "rule", "show"});
  EXPECT_EQ(rules.find("0x4852"), std::string::npos) << rules;
}

INSTANTIATE_TEST_SUITE_P(Underlays, TunnelIPv6,
                         ::testing::Values(Underlay{"IPv4Underlay", false},
                                           Underlay{"IPv6Underlay", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace harbrix::e2e
