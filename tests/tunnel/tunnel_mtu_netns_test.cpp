// Full-size packets through the tunnel: pings with DF set at the tunnel's
// MTU get through in both directions, one byte more is refused where it is
// sent (or, without DF, fragmented), and TCP, whose segments fill the MTU,
// completes both ways. Over an underlay of 1280 bytes the engine's datagrams
// of a 1420 tunnel are fragmented by the kernel rather than lost, and with
// obfuscation on the tunnel's MTU is the configured one less the s4 prefix.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "tcp_transfer.h"
#include "tunnel_end_to_end.h"

namespace harbrix::e2e {
namespace {

struct MtuCase {
  const char* name;
  PeerKind peer;
  int underlayMtu;
  int configuredMtu;  // 0: no MTU line
  int s4;             // 0: no obfuscation
  int tunnelMtu;      // what the device must get
};

// Test names in ctest show the case, not its bytes.
void PrintTo(const MtuCase& c, std::ostream* out) {
  *out << c.name;
}

class TunnelMtu : public TunnelEndToEnd, public ::testing::WithParamInterface<MtuCase> {
 protected:
  // A ping of exactly `size` bytes of IP packet with DF set.
  netns::CommandResult dfPing(const std::string& ns, const std::string& address, int size,
                              bool ipv6) {
    const int payload = size - (ipv6 ? 48 : 28);
    return net->run(ns, {"ping", "-n", "-c", "2", "-i", "0.2", "-W", "3", "-M", "do", "-s",
                         std::to_string(payload), address});
  }
};

TEST_P(TunnelMtu, FullSizePacketsPassAndOneByteMoreIsRefusedNeverLost) {
  const MtuCase c = GetParam();
  if (c.underlayMtu != 1500) {
    ASSERT_NO_FATAL_FAILURE(setUnderlayMtu(c.underlayMtu));
  }
  const bool ipv6 = c.tunnelMtu >= 1280;  // IPv6 needs 1280 on the link
  ServerOptions server = ipv6 ? dualStackServer() : ServerOptions{};
  server.peer = c.peer;
  server.engineSettings = c.s4 ? "s4=" + std::to_string(c.s4) + "\n" : std::string();
  server.mtu = c.tunnelMtu;
  ClientOptions client = ipv6 ? dualStackClient() : ClientOptions{};
  client.mtu = c.configuredMtu ? std::optional<int>(c.configuredMtu) : std::nullopt;
  if (c.s4) client.interfaceLines = "S4 = " + std::to_string(c.s4) + "\n";
  ASSERT_NO_FATAL_FAILURE(startServer(server));
  ASSERT_NO_FATAL_FAILURE(connect(configuration(client)));

  const std::string link = clientCommand({"ip", "link", "show", "harbrix0"});
  EXPECT_NE(link.find("mtu " + std::to_string(c.tunnelMtu) + " "), std::string::npos) << link;
  const auto first = netns::pingUntilReply(*net, net->left(), kServerTunnelAddress);
  ASSERT_EQ(first.exitCode, 0) << first.output << serviceOutput();

  struct Direction {
    const char* name;
    std::string from;
    std::string to;
  };
  std::vector<std::pair<Direction, bool>> directions = {
      {{"client to server", net->left(), kServerTunnelAddress}, false},
      {{"server to client", net->right(), kClientTunnelAddress}, false}};
  if (ipv6) {
    directions.push_back({{"client to server", net->left(), kServerTunnelAddress6}, true});
    directions.push_back({{"server to client", net->right(), kClientTunnelAddress6}, true});
  }
  for (const auto& [d, v6] : directions) {
    SCOPED_TRACE(std::string(d.name) + " " + d.to);
    const auto full = dfPing(d.from, d.to, c.tunnelMtu, v6);
    EXPECT_EQ(full.exitCode, 0) << full.output;
    // One byte over: the sender's own stack refuses it at once and says why.
    const auto over = dfPing(d.from, d.to, c.tunnelMtu + 1, v6);
    EXPECT_NE(over.exitCode, 0) << over.output;
    const std::string mtu = std::to_string(c.tunnelMtu);  // "mtu=1420", over IPv6 "mtu: 1420"
    EXPECT_TRUE(over.output.find("mtu=" + mtu) != std::string::npos ||
                over.output.find("mtu: " + mtu) != std::string::npos)
        << over.output;
  }
  // Without DF the sender fragments a packet one byte over, and both
  // fragments arrive.
  const auto fragmented =
      net->run(net->left(), {"ping", "-n", "-c", "2", "-i", "0.2", "-W", "3", "-M", "dont", "-s",
                             std::to_string(c.tunnelMtu + 1 - 28), kServerTunnelAddress});
  EXPECT_EQ(fragmented.exitCode, 0) << fragmented.output;

  // TCP segments fill the MTU (the MSS follows it): both ways complete.
  for (const bool fromClient : {true, false}) {
    netns::TcpTransfer transfer(fromClient ? net->right() : net->left(),
                                fromClient ? kServerTunnelAddress : kClientTunnelAddress,
                                fromClient ? net->left() : net->right(), 4u << 20);
    const auto result = transfer.wait(60s);
    EXPECT_TRUE(result.complete())
        << (fromClient ? "client to server: " : "server to client: ") << result.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TunnelMtu,
    ::testing::Values(MtuCase{"Plain1420", PeerKind::wireguardGo, 1500, 1420, 0, 1420},
                      // The engine's 1480-byte datagrams need two fragments each.
                      MtuCase{"Underlay1280", PeerKind::wireguardGo, 1280, 1420, 0, 1420},
                      // Without an MTU line the device keeps the kernel's 1500: every
                      // full-size packet then needs two fragments on the underlay.
                      MtuCase{"NoMtuLine", PeerKind::wireguardGo, 1500, 0, 0, 1500},
                      MtuCase{"Underlay1280FittingTunnel", PeerKind::wireguardGo, 1280, 1200, 0,
                              1200},
                      MtuCase{"ObfuscatedS4", PeerKind::harbrixEngine, 1500, 1420, 30, 1390}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace harbrix::e2e
