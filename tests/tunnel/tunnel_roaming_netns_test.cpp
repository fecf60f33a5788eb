// Roaming with a real peer: the client's underlay changes while a TCP stream
// runs, and the stream continues to its last byte, the peer learning the new
// address from the next authenticated datagram. Two moves: a new address on
// the same interface, and a move to another interface (a second link to the
// server, as from one network to another), which the path monitor reports
// and after which the adapter rebinds the engine's sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tcp_transfer.h"
#include "tunnel_end_to_end.h"

namespace harbrix::e2e {
namespace {

struct Move {
  const char* name;
  bool otherInterface;
};

// Test names in ctest show the case, not its bytes.
void PrintTo(const Move& c, std::ostream* out) {
  *out << c.name;
}

class TunnelRoaming : public TunnelEndToEnd, public ::testing::WithParamInterface<Move> {
 protected:
  // The inode numbers of the client's UDP sockets on `port`: a rebind
  // replaces the engine's sockets by new ones on the same port.
  std::set<std::string> socketsOnPort(const std::string& port) {
    std::set<std::string> inodes;
    std::istringstream lines(clientCommand({"ss", "-H", "-u", "-a", "-n", "-e"}));
    for (std::string line; std::getline(lines, line);) {
      const auto inode = line.find(" ino:");
      if (line.find(":" + port + " ") == std::string::npos || inode == std::string::npos) continue;
      inodes.insert(line.substr(inode + 5, line.find(' ', inode + 5) - inode - 5));
    }
    return inodes;
  }

  void must(const std::string& ns, const std::vector<std::string>& command) {
    const auto r = net->run(ns, command);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
};

TEST_P(TunnelRoaming, StreamContinuesAfterTheClientsUnderlayChanges) {
  const Move move = GetParam();
  const std::string oldAddress = netns::NetnsPair::leftAddress;
  const std::string newAddress = move.otherInterface ? "10.202.0.1" : "10.201.0.3";
  // A default route makes the path usable, as on a real host.
  ASSERT_NO_FATAL_FAILURE(
      must(net->left(), {"ip", "route", "add", "default", "via", netns::NetnsPair::rightAddress}));
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(connect(configuration()));
  netns::TcpTransfer transfer(net->right(), kServerTunnelAddress, net->left());
  ASSERT_TRUE(transfer.waitReceived(1u << 20, 30s)) << "the stream never started";
  auto endpoint = [&] { return server({"wg", "show", serverInterface, "endpoints"}).output; };
  // "<key>\t10.201.0.1:<port>": the engine's port, whose sockets a rebind replaces.
  const std::string before = endpoint();
  const auto at = before.find(oldAddress + ":");
  ASSERT_NE(at, std::string::npos) << before;
  const std::string port = std::to_string(std::stoul(before.substr(at + oldAddress.size() + 1)));
  const auto sockets = socketsOnPort(port);
  ASSERT_FALSE(sockets.empty()) << "no socket on the engine's port " << port;

  if (move.otherInterface) {
    // A second link whose far end is the server too; the old link keeps no
    // global address, so the server's old address is reached by the new
    // default route.
    const std::string left = netns::uniqueName("vm"), right = netns::uniqueName("vn");
    ASSERT_NO_FATAL_FAILURE(must("", {"ip", "link", "add", left, "netns", net->left(), "type",
                                      "veth", "peer", "name", right, "netns", net->right()}));
    ASSERT_NO_FATAL_FAILURE(
        must(net->right(), {"ip", "address", "add", "10.202.0.2/24", "dev", right}));
    ASSERT_NO_FATAL_FAILURE(must(net->right(), {"ip", "link", "set", right, "up"}));
    ASSERT_NO_FATAL_FAILURE(
        must(net->left(), {"ip", "address", "add", newAddress + "/24", "dev", left}));
    ASSERT_NO_FATAL_FAILURE(must(net->left(), {"ip", "link", "set", left, "up"}));
    ASSERT_NO_FATAL_FAILURE(
        must(net->left(), {"ip", "address", "del", oldAddress + "/24", "dev", net->leftVeth()}));
    ASSERT_NO_FATAL_FAILURE(
        must(net->left(), {"ip", "route", "replace", "default", "via", "10.202.0.2"}));
  } else {
    ASSERT_NO_FATAL_FAILURE(
        must(net->left(), {"ip", "address", "del", oldAddress + "/24", "dev", net->leftVeth()}));
    ASSERT_NO_FATAL_FAILURE(
        must(net->left(), {"ip", "address", "add", newAddress + "/24", "dev", net->leftVeth()}));
    ASSERT_NO_FATAL_FAILURE(must(
        net->left(), {"ip", "route", "replace", "default", "via", netns::NetnsPair::rightAddress}));
  }
  const std::uint64_t atChange = transfer.received();

  if (move.otherInterface) {
    // The path monitor's report makes the adapter rebind: new sockets, same port.
    std::set<std::string> rebound;
    EXPECT_TRUE(spinUntil(
        [&] {
          rebound = socketsOnPort(port);
          return !rebound.empty() &&
                 std::none_of(rebound.begin(), rebound.end(),
                              [&](const auto& inode) { return sockets.count(inode) > 0; });
        },
        30s))
        << "the engine's sockets on port " << port << " were not replaced";
  }
  EXPECT_TRUE(
      spinUntil([&] { return endpoint().find(newAddress + ":" + port) != std::string::npos; }, 30s))
      << endpoint() << serviceOutput();
  // Well past what was in flight at the change.
  EXPECT_TRUE(transfer.waitReceived(atChange + (4u << 20), 60s))
      << transfer.received() << " after " << atChange;
  transfer.finish();
  const auto result = transfer.wait(60s);
  EXPECT_TRUE(result.complete()) << result.describe();
}

INSTANTIATE_TEST_SUITE_P(Moves, TunnelRoaming,
                         ::testing::Values(Move{"NewAddressSameInterface", false},
                                           Move{"OtherInterface", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace harbrix::e2e
