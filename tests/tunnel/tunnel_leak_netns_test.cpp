// No leak on a full tunnel: while connected, a capture on the client's
// underlay shows only the engine's datagrams to the peer, for IPv4 and IPv6
// traffic to the peer's tunnel addresses, to addresses far away and for the
// DNS queries of the tunnel's resolver. The client namespace has default
// routes of both families through the underlay, so anything that escaped
// the tunnel would show up; a capture before the tunnel, and the underlay's
// own subnet (which stays outside the tunnel), show that it would.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dns_responder.h"
#include "tunnel_end_to_end.h"

namespace harbrix::e2e {
namespace {

constexpr const char* kFarAddress = "203.0.113.5";
constexpr const char* kFarAddress6 = "2001:db8::5";

class TunnelLeak : public TunnelEndToEnd, public ::testing::WithParamInterface<bool> {
 protected:
  // Everything that is not the engine's datagrams to the peer, nor the
  // neighbour discovery and multicast chatter of the link itself.
  std::string leakFilter(const std::string& peer) const {
    return "not (udp and host " + peer + " and port " + std::to_string(kServerPort) +
           ") and not arp and not ip6 multicast and not (icmp6 and ip6[40] >= 133 and ip6[40] <= "
           "136)";
  }

  void sendTraffic(const std::string& dnsName) {
    for (const char* address :
         {kServerTunnelAddress, kServerTunnelAddress6, kFarAddress, kFarAddress6})
      client({"ping", "-n", "-c", "2", "-i", "0.2", "-W", "1", address});
    if (!dnsName.empty())
      client({"unshare", "--mount", "--propagation", "private", "sh", "-c",
              "mount --bind \"$0\" /etc/resolv.conf && exec getent ahostsv4 \"$1\"",
              resolvConf.string(), dnsName},
             30s);
  }
};

TEST_P(TunnelLeak, OnlyTheEnginesDatagramsLeaveByTheUnderlay) {
  if (auto why = endToEndSkipReason({"tcpdump", "unshare", "getent", "mount", "sh"}))
    GTEST_SKIP() << *why;
  const bool ipv6Underlay = GetParam();
  ASSERT_NO_FATAL_FAILURE(addUnderlayIPv6());
  for (const auto& route :
       {std::vector<std::string>{"ip", "route", "add", "default", "via", "10.201.0.2"},
        std::vector<std::string>{"ip", "-6", "route", "add", "default", "via", kServerUnderlay6}}) {
    const auto r = client(route);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  ASSERT_NO_FATAL_FAILURE(startServer(dualStackServer()));
  netns::DnsResponder responder(net->right(), kServerTunnelAddress,
                                {{"inside.example", "10.77.0.81"}});
  const std::string peer = ipv6Underlay ? kServerUnderlay6 : netns::NetnsPair::rightAddress;

  // Without the tunnel the same traffic leaves plainly: the capture sees it.
  const std::string before = (dir / "before.pcap").string();
  auto& first = startUnderlayCapture(before);
  sendTraffic({});
  // Stopped once the last of it was written: a capture cut short by the
  // stop would hide a leak.
  EXPECT_TRUE(spinUntil(
      [&] { return !capturedPackets(before, std::string("host ") + kFarAddress6).empty(); }, 10s));
  first.stop();
  const auto plain = capturedPackets(before, leakFilter(peer));
  for (const char* address : {kFarAddress, kFarAddress6}) {
    const auto seen = std::count_if(plain.begin(), plain.end(), [&](const auto& line) {
      return line.find(address) != std::string::npos;
    });
    EXPECT_GT(seen, 0) << address << " was not captured before the tunnel";
  }

  ClientOptions options = dualStackClient();
  options.endpoint = serverEndpoint(ipv6Underlay);
  options.interfaceLines = std::string("DNS = ") + kServerTunnelAddress + "\n";
  ASSERT_NO_FATAL_FAILURE(connect(configuration(options)));
  const std::string during = (dir / "during.pcap").string();
  auto& second = startUnderlayCapture(during);
  sendTraffic("inside.example");
  EXPECT_TRUE(responder.waitForQuery("inside.example", 5s))
      << "the name was not asked through the tunnel";
  // The underlay's own subnet stays outside the tunnel: a ping to the peer's
  // underlay address is the capture's proof that it sees plain packets.
  const auto local = client({"ping", "-n", "-c", "1", "-W", "2", netns::NetnsPair::rightAddress});
  EXPECT_EQ(local.exitCode, 0) << local.output;
  EXPECT_TRUE(spinUntil(
      [&] {
        return !capturedPackets(during,
                                std::string("icmp and host ") + netns::NetnsPair::rightAddress)
                    .empty();
      },
      10s))
      << "the capture did not see the plain control ping";
  second.stop();

  const auto engine =
      capturedPackets(during, "udp and host " + peer + " and port " + std::to_string(kServerPort));
  EXPECT_GT(engine.size(), 8u) << "the traffic did not travel through the engine";
  const auto leaks = capturedPackets(during, leakFilter(peer));
  std::size_t control = 0;
  for (const auto& line : leaks) {
    if (line.find("ICMP echo") != std::string::npos &&
        line.find(netns::NetnsPair::rightAddress) != std::string::npos)
      ++control;
    else
      ADD_FAILURE() << "left the underlay outside the tunnel: " << line;
  }
  EXPECT_GT(control, 0u);
  ASSERT_NO_FATAL_FAILURE(disconnect());
}

INSTANTIATE_TEST_SUITE_P(Underlays, TunnelLeak, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "IPv6Underlay" : "IPv4Underlay");
                         });

}  // namespace
}  // namespace harbrix::e2e
