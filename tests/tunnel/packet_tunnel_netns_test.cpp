// End to end: netextd and the real harbrix-tunnel in a client namespace, the
// distribution's wireguard-go as the server in another, joined by veth. A
// small driver over the app side of netext activates the extension, saves the
// profile, starts the tunnel with its configuration text, reads the counters
// and stops it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tunnel_end_to_end.h"

namespace harbrix::e2e {
namespace {

using platform::NEVPNStatus;
using Clock = std::chrono::steady_clock;

TEST_F(TunnelEndToEnd, ConnectsAfterTheHandshakeCarriesTrafficCountsItAndStops) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_EQ(status(), NEVPNStatus::disconnected);
  ASSERT_NO_FATAL_FAILURE(startTunnel(configuration()));

  ASSERT_TRUE(spinUntil(
      [&] { return status() == NEVPNStatus::connected || status() == NEVPNStatus::disconnected; },
      30s))
      << netextd->output();
  ASSERT_EQ(status(), NEVPNStatus::connected) << netextd->output();
  // Connected only once the handshake is done. The server records it when
  // the client's first packet after it arrives, which may trail the
  // client's own view by a moment under load.
  std::vector<netns::PeerFigures> figures;
  EXPECT_TRUE(spinUntil(
      [&] {
        figures = netns::peerFigures(*net, net->right(), serverInterface);
        return figures.size() == 1 && figures.front().latestHandshake > 0;
      },
      5s))
      << figures.size();

  const auto ping = netns::pingUntilReply(*net, net->left(), kServerTunnelAddress);
  EXPECT_EQ(ping.exitCode, 0) << ping.output;

  const auto first = counters();
  ASSERT_TRUE(first);
  EXPECT_GT(first->rx, 0u);
  EXPECT_GT(first->tx, 0u);
  const auto more = net->run(
      net->left(), {"ping", "-c", "5", "-i", "0.2", "-s", "1000", "-W", "2", kServerTunnelAddress});
  EXPECT_EQ(more.exitCode, 0) << more.output;
  const auto second = counters();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->session, first->session);
  // Five 1000-byte requests left; at least one reply came back.
  EXPECT_GE(second->tx, first->tx + 5 * 1000);
  EXPECT_GE(second->rx, first->rx + 1000);

  manager->connection().stopVPNTunnel();
  ASSERT_TRUE(spinUntil([&] { return status() == NEVPNStatus::disconnected; }, 15s))
      << netextd->output();
  EXPECT_NE(net->run(net->left(), {"ip", "link", "show", "harbrix0"}).exitCode, 0)
      << "the tunnel device is gone";
  const std::string routes = clientCommand({"ip", "route", "show", "table", "all"});
  EXPECT_EQ(routes.find("harbrix0"), std::string::npos) << routes;
  const std::string rules = clientCommand({"ip", "rule", "show"});
  EXPECT_EQ(rules.find("0x4852"), std::string::npos) << rules;
  EXPECT_FALSE(counters()) << "no counters once stopped";
  expectNoKeyInOutput();
}

TEST_F(TunnelEndToEnd, ServerThatNeverAnswersEndsTheStartAfterAboutTwentySeconds) {
  // Nothing listens on the port: every handshake initiation goes unanswered.
  const auto started = Clock::now();
  ClientOptions unanswered;
  unanswered.endpoint =
      std::string(netns::NetnsPair::rightAddress) + ":" + std::to_string(kServerPort + 7);
  ASSERT_NO_FATAL_FAILURE(startTunnel(configuration(unanswered)));
  ASSERT_TRUE(spinUntil([&] { return status() == NEVPNStatus::connecting; }, 10s))
      << netextd->output();
  bool sawConnected = false;
  const bool down = spinUntil(
      [&] {
        sawConnected = sawConnected || status() == NEVPNStatus::connected;
        return status() == NEVPNStatus::disconnected;
      },
      40s);
  const auto elapsed = Clock::now() - started;
  ASSERT_TRUE(down) << netextd->output();
  EXPECT_FALSE(sawConnected);
  EXPECT_GE(elapsed, 19s);
  EXPECT_LE(elapsed, 30s);
  EXPECT_NE(net->run(net->left(), {"ip", "link", "show", "harbrix0"}).exitCode, 0);
  expectNoKeyInOutput();
}

}  // namespace
}  // namespace harbrix::e2e
