// Full-size packets through the tunnel: pings with DF set at the tunnel's
// MTU get through in both directions, one byte more is refused where it is
// sent (or, without DF, fragmented), and TCP, whose segments fill the MTU,
// completes both ways. A configured MTU is taken as it is (less the s4
// prefix with obfuscation on); without one the tunnel's MTU is the
// underlay's less 80 and less s4, at least 1280 where the tunnel carries
// IPv6. A capture on the underlay shows the engine's datagrams of a tunnel
// that fits it leave whole, and those of one that does not (a configured
// 1420, or the 1280 an IPv6 tunnel needs, over a 1280 underlay) fragmented
// by the kernel rather than lost.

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
  bool ipv6;          // tunnel addresses of both families, else IPv4 only
  int configuredMtu;  // 0: no MTU line
  int s4;             // 0: no obfuscation
  int tunnelMtu;      // what the device must get
};

// The IPv4 underlay's datagram of a full-size tunnel packet: IPv4 20, UDP 8,
// the data message's header 16 and tag 16, and the s4 prefix.
int outerSize(const MtuCase& c) {
  return c.tunnelMtu + 60 + c.s4;
}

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
  if (auto why = endToEndSkipReason({"tcpdump"})) GTEST_SKIP() << *why;
  const bool ipv6 = c.ipv6;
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
  const std::string file = (dir / "underlay.pcap").string();
  auto& capture = startUnderlayCapture(file);
  for (const bool fromClient : {true, false}) {
    netns::TcpTransfer transfer(fromClient ? net->right() : net->left(),
                                fromClient ? kServerTunnelAddress : kClientTunnelAddress,
                                fromClient ? net->left() : net->right(), 4u << 20);
    const auto result = transfer.wait(60s);
    EXPECT_TRUE(result.complete())
        << (fromClient ? "client to server: " : "server to client: ") << result.describe();
  }

  // Outer fragments: the first has more to come, the others an offset.
  const std::string peer = "udp and host " + std::string(netns::NetnsPair::rightAddress);
  const std::string fragments = "ip and (ip[6:2] & 0x3fff) != 0";
  const std::string fullSize = peer + " and ip[2:2] >= " + std::to_string(outerSize(c));
  if (outerSize(c) > c.underlayMtu) {
    EXPECT_TRUE(spinUntil([&] { return !capturedPackets(file, fragments).empty(); }, 10s))
        << "datagrams of " << outerSize(c) << " bytes crossed a " << c.underlayMtu
        << "-byte underlay unfragmented";
    capture.stop();
  } else {
    // The transfer's full-size datagrams are in the capture (one by one, or
    // as a GSO run of them)...
    EXPECT_TRUE(spinUntil([&] { return !capturedPackets(file, fullSize).empty(); }, 10s))
        << "the capture saw no full-size datagram";
    capture.stop();
    // ...and none of them needed fragmenting.
    const auto seen = capturedPackets(file, fragments);
    EXPECT_TRUE(seen.empty()) << seen.size() << " outer fragments, the first: " << seen.front();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TunnelMtu,
    ::testing::Values(
        MtuCase{"Plain1420", PeerKind::wireguardGo, 1500, true, 1420, 0, 1420},
        // The engine's 1480-byte datagrams need two fragments each.
        MtuCase{"Underlay1280", PeerKind::wireguardGo, 1280, true, 1420, 0, 1420},
        MtuCase{"Underlay1280FittingTunnel", PeerKind::wireguardGo, 1280, false, 1200, 0, 1200},
        MtuCase{"ObfuscatedS4", PeerKind::harbrixEngine, 1500, true, 1420, 30, 1390},
        // Without an MTU line: the underlay's less 80 (less s4).
        MtuCase{"NoMtuLine", PeerKind::wireguardGo, 1500, true, 0, 0, 1420},
        MtuCase{"NoMtuLineObfuscatedS4", PeerKind::harbrixEngine, 1500, true, 0, 30, 1390},
        MtuCase{"NoMtuLineUnderlay1280IPv4Only", PeerKind::wireguardGo, 1280, false, 0, 0, 1200},
        // IPv6 needs 1280 on the link: the datagrams of 1340 bytes are fragmented.
        MtuCase{"NoMtuLineUnderlay1280WithIPv6", PeerKind::wireguardGo, 1280, true, 0, 0, 1280}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace harbrix::e2e
