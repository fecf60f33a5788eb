// The route MTU towards a peer, read from a namespace's real routing tables
// for both families: the output interface's MTU, a route's own MTU metric,
// the main table's default route where the peer's route tells nothing, and a
// policy rule that sends every other account's packets into a tunnel's table
// (as a stale full tunnel's would) passed by for the engine's account.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "enter_netns.h"
#include "netns_pair.h"
#include "tunnel/route_mtu.h"

namespace harbrix {
namespace {

struct Family {
  const char* name;
  const char* option;      // ip's family option
  const char* gateway;     // the right end of the veth
  const char* metricNet;   // routed with an MTU metric of its own
  const char* metricHost;  // in metricNet
  const char* unreachableNet;
  const char* unreachableHost;
};

void PrintTo(const Family& f, std::ostream* out) {
  *out << f.name;
}

class RouteMtuNetns : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    if (auto why = netns::netnsSkipReason()) GTEST_SKIP() << *why;
    net = std::make_unique<netns::NetnsPair>("rm");
    ip({"link", "set", net->leftVeth(), "mtu", "1400"});
    if (std::string(GetParam().option) == "-6")
      ip({"address", "add", "fd00::2/64", "dev", net->leftVeth(), "nodad"});
  }
  void TearDown() override { net.reset(); }

  // `ip` with the case's family in the client's namespace; must succeed.
  void ip(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"ip", GetParam().option});
    const auto r = net->run(net->left(), arguments);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  // As the kernel routes a packet of a socket that `uid` owns.
  std::optional<std::uint32_t> mtuTowards(const std::string& host, std::uint32_t uid = kEngine) {
    const auto endpoint = engine::Endpoint::parse(
        (std::string(GetParam().option) == "-6" ? "[" + host + "]" : host) + ":51820");
    EXPECT_TRUE(endpoint) << host;
    if (!endpoint) return std::nullopt;
    const netns::EnterNetns enter(net->left());
    EXPECT_TRUE(enter.entered());
    return routeMtuTowards(*endpoint, uid);
  }

  // The account the engine would run as (none needs to exist for a lookup).
  static constexpr std::uint32_t kEngine = 4242;
  std::unique_ptr<netns::NetnsPair> net;
};

TEST_P(RouteMtuNetns, TheRouteTellsItsOwnMtuOrItsInterfaces) {
  const Family& f = GetParam();
  EXPECT_EQ(mtuTowards(f.gateway), 1400u) << "the veth's MTU";
  ASSERT_NO_FATAL_FAILURE(ip({"route", "add", f.metricNet, "via", f.gateway, "mtu", "1350"}));
  EXPECT_EQ(mtuTowards(f.metricHost), 1350u) << "the route's own MTU";
}

TEST_P(RouteMtuNetns, WhereThePeersRouteTellsNothingTheDefaultRouteDoes) {
  const Family& f = GetParam();
  ASSERT_NO_FATAL_FAILURE(ip({"route", "add", "unreachable", f.unreachableNet}));
  EXPECT_EQ(mtuTowards(f.unreachableHost), std::nullopt) << "neither route tells";
  ASSERT_NO_FATAL_FAILURE(ip({"route", "add", "default", "via", f.gateway, "mtu", "1380"}));
  EXPECT_EQ(mtuTowards(f.unreachableHost), 1380u);
}

TEST_P(RouteMtuNetns, AFullTunnelsRuleIsPassedByForTheEnginesAccount) {
  const Family& f = GetParam();
  // A tunnel device of its own MTU, left behind with its table and the rule
  // that steers every packet but the engine's account's into it.
  const auto tun = net->run(net->left(), {"ip", "tuntap", "add", "dev", "hxstale", "mode", "tun"});
  ASSERT_EQ(tun.exitCode, 0) << tun.output;
  ASSERT_NO_FATAL_FAILURE(ip({"link", "set", "hxstale", "mtu", "1300", "up"}));
  ASSERT_NO_FATAL_FAILURE(ip({"route", "add", "default", "dev", "hxstale", "table", "4242"}));
  const std::string engine = std::to_string(kEngine);
  ASSERT_NO_FATAL_FAILURE(ip({"rule", "add", "not", "uidrange", engine + "-" + engine, "lookup",
                              "4242", "priority", "100"}));
  EXPECT_EQ(mtuTowards(f.gateway, kEngine + 1), 1300u) << "another's, the lookup finds the tunnel";
  EXPECT_EQ(mtuTowards(f.gateway), 1400u) << "the engine's, it finds the veth";
}

INSTANTIATE_TEST_SUITE_P(Families, RouteMtuNetns,
                         ::testing::Values(Family{"IPv4", "-4", "10.201.0.2", "198.51.100.0/24",
                                                  "198.51.100.7", "203.0.113.0/24", "203.0.113.5"},
                                           Family{"IPv6", "-6", "fd00::1", "2001:db8:5::/64",
                                                  "2001:db8:5::7", "2001:db8:7::/64",
                                                  "2001:db8:7::5"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace harbrix
