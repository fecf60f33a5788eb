// Rekeying under real traffic: with a rekey interval of a few seconds set
// through the engine's timer keys in the configuration, a TCP stream keeps
// flowing over several rekey periods, the peer's `wg show` records each new
// handshake, and every byte arrives without a stall.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tcp_transfer.h"
#include "tunnel_end_to_end.h"

namespace harbrix::e2e {
namespace {

constexpr int kRekeySeconds = 2;
constexpr std::size_t kRekeysWanted = 3;

class TunnelRekey : public TunnelEndToEnd, public ::testing::WithParamInterface<PeerKind> {};

TEST_P(TunnelRekey, TcpStreamOutlastsSeveralRekeysWithoutAStall) {
  ServerOptions server;
  server.peer = GetParam();
  if (GetParam() == PeerKind::harbrixEngine) {
    // Both sides rekey on the short interval: either may start a handshake.
    server.engineSettings = "rekey_after_time=" + std::to_string(kRekeySeconds) + "\n";
  }
  ASSERT_NO_FATAL_FAILURE(startServer(server));
  ClientOptions client;
  client.interfaceLines = "RekeyAfterTime = " + std::to_string(kRekeySeconds) + "\n";
  ASSERT_NO_FATAL_FAILURE(connect(configuration(client)));
  std::vector<netns::PeerFigures> figures;
  ASSERT_TRUE(spinUntil(
      [&] {
        figures = netns::peerFigures(*net, net->right(), serverInterface);
        return figures.size() == 1 && figures.front().latestHandshake > 0;
      },
      10s));

  netns::TcpTransfer transfer(net->right(), kServerTunnelAddress, net->left());
  ASSERT_TRUE(transfer.waitReceived(1u << 20, 30s)) << "the stream never started";
  // The peer's handshake time moves on with each rekey; wg show counts in
  // seconds, and the rekeys are two seconds apart.
  std::set<std::uint64_t> handshakes;
  const bool rekeyed = spinUntil(
      [&] {
        const auto now = netns::peerFigures(*net, net->right(), serverInterface);
        if (now.size() == 1 && now.front().latestHandshake > 0)
          handshakes.insert(now.front().latestHandshake);
        return handshakes.size() > kRekeysWanted;
      },
      std::chrono::seconds(kRekeySeconds * 20));
  transfer.finish();
  const auto result = transfer.wait(60s);

  EXPECT_TRUE(rekeyed) << "handshakes seen: " << handshakes.size() << "\n" << serviceOutput();
  EXPECT_TRUE(result.complete()) << result.describe();
  // A rekey swaps keys while the old ones still work; a lost keypair would
  // hold the stream until a handshake retry, five seconds later.
  EXPECT_LT(result.longestGap, 3000ms) << result.describe();
}

INSTANTIATE_TEST_SUITE_P(Peers, TunnelRekey,
                         ::testing::Values(PeerKind::wireguardGo, PeerKind::harbrixEngine),
                         [](const auto& info) {
                           return std::string(info.param == PeerKind::wireguardGo
                                                  ? "WireguardGo"
                                                  : "HarbrixEngine");
                         });

}  // namespace
}  // namespace harbrix::e2e
