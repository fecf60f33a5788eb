// Roaming with a real peer: the client's underlay address changes while a
// TCP stream runs. The path monitor reports the change, the adapter rebinds
// the engine's sockets, the peer learns the new address from the next
// authenticated datagram, and the stream continues to its last byte.

#include <gtest/gtest.h>

#include <string>

#include "tcp_transfer.h"
#include "tunnel_end_to_end.h"

namespace harbrix::e2e {
namespace {

constexpr const char* kNewClientAddress = "10.201.0.3";

using TunnelRoaming = TunnelEndToEnd;

TEST_F(TunnelRoaming, StreamContinuesAfterTheClientsUnderlayAddressChanges) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(connect(configuration()));
  netns::TcpTransfer transfer(net->right(), kServerTunnelAddress, net->left());
  ASSERT_TRUE(transfer.waitReceived(1u << 20, 30s)) << "the stream never started";
  auto endpoint = [&] { return server({"wg", "show", serverInterface, "endpoints"}).output; };
  ASSERT_NE(endpoint().find(std::string(netns::NetnsPair::leftAddress) + ":"), std::string::npos)
      << endpoint();

  for (const auto& command :
       {std::vector<std::string>{"ip", "address", "del",
                                 std::string(netns::NetnsPair::leftAddress) + "/24", "dev",
                                 net->leftVeth()},
        std::vector<std::string>{"ip", "address", "add", std::string(kNewClientAddress) + "/24",
                                 "dev", net->leftVeth()}}) {
    const auto r = client(command);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  const std::uint64_t atChange = transfer.received();

  EXPECT_TRUE(spinUntil(
      [&] { return endpoint().find(std::string(kNewClientAddress) + ":") != std::string::npos; },
      30s))
      << endpoint() << serviceOutput();
  // Well past what was in flight at the change.
  EXPECT_TRUE(transfer.waitReceived(atChange + (4u << 20), 60s))
      << transfer.received() << " after " << atChange;
  transfer.finish();
  const auto result = transfer.wait(60s);
  EXPECT_TRUE(result.complete()) << result.describe();
}

}  // namespace
}  // namespace harbrix::e2e
