// A full tunnel whose peer has 1,000 allowed IPs: netextd applies a route for
// each, the tunnel connects, and a TCP stream through it keeps flowing for a
// minute while the connection stays connected throughout.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "tcp_transfer.h"
#include "tunnel_end_to_end.h"

namespace harbrix::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using platform::NEVPNStatus;

class TunnelManyRoutes : public TunnelEndToEnd {};

TEST_F(TunnelManyRoutes, AThousandAllowedIPsConnectAndCarryTrafficForAMinute) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ClientOptions options;
  options.allowedIPs = manyAllowedIPs(1000);
  ASSERT_NO_FATAL_FAILURE(connect(configuration(options)));

  // Every allowed IP became a route in the tunnel's table.
  const auto table = client({"ip", "-4", "route", "show", "table", "18514"});
  ASSERT_EQ(table.exitCode, 0) << table.output;
  EXPECT_EQ(std::count(table.output.begin(), table.output.end(), '\n'), 1000) << table.output;
  EXPECT_NE(table.output.find("172.19.231.0/24 dev harbrix0"), std::string::npos);

  netns::TcpTransfer transfer(net->right(), kServerTunnelAddress, net->left());
  ASSERT_TRUE(transfer.waitReceived(1, 30s)) << "the stream never started" << serviceOutput();
  // The stream's own progress paces the loop: each turn waits, running the
  // event loop that brings in status changes, until another chunk arrived,
  // and then looks at the status.
  constexpr std::uint64_t kChunk = 1 << 20;
  const auto end = Clock::now() + 60s;
  std::uint64_t seen = transfer.received();
  int turns = 0;
  while (Clock::now() < end) {
    ASSERT_TRUE(spinUntil(
        [&] { return transfer.received() >= seen + kChunk || status() != NEVPNStatus::connected; },
        10s))
        << "the stream stalled after " << seen << " bytes" << serviceOutput();
    ASSERT_EQ(status(), NEVPNStatus::connected) << "after " << seen << " bytes" << serviceOutput();
    seen = transfer.received();
    ++turns;
  }
  transfer.finish();
  const auto result = transfer.wait(30s);
  EXPECT_TRUE(result.complete()) << result.describe();
  EXPECT_GT(turns, 1);
  EXPECT_EQ(status(), NEVPNStatus::connected);
  ASSERT_NO_FATAL_FAILURE(disconnect());
  EXPECT_EQ(client({"ip", "-4", "route", "show", "table", "18514"}).output, "");
}

}  // namespace
}  // namespace harbrix::e2e
