/*
 * Tests the checks and canonical forms validateSettings applies to tunnel settings, the limits of
 * isValidDnsName and isValidInterfaceName, and the routes and policy rules planRouting derives
 * from validated settings. The good settings are written in non-canonical forms, so a pass shows
 * the canonical output; each rejection case spoils one field and expects the error to name the bad
 * value or the field. The routing cases show how a /0 route in one family moves that family's
 * routes into the tunnel table and adds two rules for it.
 */
#include "platform/netconfig/network_validation.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>

#include "platform/netconfig/routing_plan.h"

namespace harbrix::platform::netconfig {
namespace {

// Every value is valid but not canonical: zeros spelled out in IPv6, host bits in a route,
// uppercase hex, a trailing dot and an underscore in domains.
TunnelNetworkSettings goodSettings() {
  TunnelNetworkSettings settings;
  settings.ipv4Addresses = {{"10.70.0.2", 24}};
  settings.ipv6Addresses = {{"fd70:0:0::2", 64}};
  settings.includedRoutes = {{"10.80.1.2", 16}, {"10.80.0.0", 16}, {"FD80::", 48}};
  settings.dnsServers = {"10.70.0.1", "FD70::1"};
  settings.dnsSearchDomains = {"corp.example.", "lab_1.example"};
  settings.mtu = 1380;
  return settings;
}

TEST(NetworkValidation, CanonicalisesWhatItAccepts) {
  NetconfigError error;
  auto validated = validateSettings(goodSettings(), &error);
  ASSERT_TRUE(validated) << error.message;
  EXPECT_EQ(validated->ipv4Addresses.at(0).text(), "10.70.0.2/24");
  EXPECT_EQ(validated->ipv6Addresses.at(0).text(), "fd70::2/64");
  // Host bits cleared, the duplicate that results dropped, IPv6 reprinted.
  ASSERT_EQ(validated->routes.size(), 2u);
  EXPECT_EQ(validated->routes[0].text(), "10.80.0.0/16");
  EXPECT_EQ(validated->routes[1].text(), "fd80::/48");
  EXPECT_EQ(validated->dnsServers.at(1).text(), "fd70::1");
  // The trailing dot is dropped and the underscore accepted.
  EXPECT_EQ(validated->dnsSearchDomains,
            (std::vector<std::string>{"corp.example", "lab_1.example"}));
  EXPECT_EQ(validated->mtu, 1380);
  // Neither family has a /0 route, so both stay split.
  EXPECT_FALSE(validated->fullTunnelIPv4);
  EXPECT_FALSE(validated->fullTunnelIPv6);

  auto full = goodSettings();
  full.includedRoutes.push_back({"0.0.0.0", 0});
  full.mtu = 0;  // zero leaves the device's MTU alone
  validated = validateSettings(full, &error);
  ASSERT_TRUE(validated) << error.message;
  EXPECT_TRUE(validated->fullTunnelIPv4);
  EXPECT_FALSE(validated->fullTunnelIPv6);
  EXPECT_FALSE(validated->mtu);
}

TEST(NetworkValidation, RejectsEachBadValueByName) {
  struct Case {
    const char* name;
    // Changes one field of a fresh copy of the good settings.
    std::function<void(TunnelNetworkSettings&)> spoil;
    // Text the error message must contain, often the bad value itself, quoted.
    const char* errorPart;
  };
  const Case cases[] = {
      {"address not an address",
       [](auto& s) {
         s.ipv4Addresses = {{"x", 24}};
       },
       "\"x\""},
      {"address prefix 200",
       [](auto& s) {
         s.ipv4Addresses = {{"10.0.0.2", 200}};
       },
       "200"},
      {"address prefix 0",
       [](auto& s) {
         // A zero prefix is refused for an address, while a /0 route is accepted, as the
         // full-tunnel settings above show.
         s.ipv4Addresses = {{"10.0.0.2", 0}};
       },
       "prefix length 0"},
      {"negative prefix",
       [](auto& s) {
         s.ipv6Addresses = {{"fd00::2", -1}};
       },
       "-1"},
      {"IPv6 prefix 129",
       [](auto& s) {
         s.ipv6Addresses = {{"fd00::2", 129}};
       },
       "129"},
      {"IPv6 in the IPv4 list",
       [](auto& s) {
         s.ipv4Addresses = {{"fd00::2", 64}};
       },
       "IPv4 address"},
      {"IPv4 in the IPv6 list",
       [](auto& s) {
         s.ipv6Addresses = {{"10.0.0.2", 24}};
       },
       "IPv6 address"},
      {"zone index",
       [](auto& s) {
         s.ipv6Addresses = {{"fe80::1%eth0", 64}};
       },
       "fe80::1%eth0"},
      {"address with prefix text",
       [](auto& s) {
         s.ipv4Addresses = {{"10.0.0.2/24", 24}};
       },
       "10.0.0.2/24"},
      {"address with a space",
       [](auto& s) {
         // A leading space is not trimmed; the address text must be exact.
         s.ipv4Addresses = {{" 10.0.0.2", 24}};
       },
       "IPv4 address"},
      {"route prefix 33",
       [](auto& s) {
         s.includedRoutes = {{"10.0.0.0", 33}};
       },
       "33"},
      {"route not an address",
       [](auto& s) {
         s.includedRoutes = {{"default", 0}};
       },
       "\"default\""},
      {"DNS server with more text", [](auto& s) { s.dnsServers = {"1.1.1.1 --x"}; }, "DNS server"},
      {"DNS server empty", [](auto& s) { s.dnsServers = {""}; }, "DNS server"},
      {"domain with a space", [](auto& s) { s.dnsSearchDomains = {"a b"}; }, "\"a b\""},
      {"domain with a newline", [](auto& s) { s.dnsSearchDomains = {"a\nnameserver 1.2.3.4"}; },
       "search domain"},
      {"domain like an option", [](auto& s) { s.dnsSearchDomains = {"-x.example"}; },
       "search domain"},
      {"domain with an empty label", [](auto& s) { s.dnsSearchDomains = {"x..example"}; },
       "search domain"},
      {"domain routing-only", [](auto& s) { s.dnsSearchDomains = {"~example"}; }, "search domain"},
      {"domain empty", [](auto& s) { s.dnsSearchDomains = {""}; }, "search domain"},
      {"domain label of 64",
       [](auto& s) { s.dnsSearchDomains = {std::string(64, 'a') + ".example"}; }, "search domain"},
      {"MTU too small for IPv6", [](auto& s) { s.mtu = 1279; }, "1280"},
      {"MTU too small for IPv4",
       [](auto& s) {
         // With no IPv6 addresses and only an IPv4 route, the floor drops from the 1280 of the
         // case above to 68, so 67 is one below it.
         s.ipv6Addresses.clear();
         s.includedRoutes = {{"10.0.0.0", 8}};
         s.mtu = 67;
       },
       "68"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so each case spoils exactly one thing.
    auto settings = goodSettings();
    c.spoil(settings);
    NetconfigError error;
    EXPECT_FALSE(validateSettings(settings, &error));
    EXPECT_NE(error.message.find(c.errorPart), std::string::npos) << error.message;
  }
}

TEST(NetworkValidation, DnsNameAndInterfaceNameLimits) {
  std::string longest;  // 253 bytes: three labels of 63 and one of 61
  for (int i = 0; i < 3; ++i) longest += std::string(63, 'a') + ".";
  longest += std::string(61, 'b');
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_TRUE(isValidDnsName(longest));
  // A trailing root dot is allowed and not counted in the 253.
  EXPECT_TRUE(isValidDnsName(longest + "."));
  // 254 bytes is one too many.
  EXPECT_FALSE(isValidDnsName(longest + "b"));
  EXPECT_TRUE(isValidDnsName("x"));
  EXPECT_FALSE(isValidDnsName("."));
  // A label may not end with a hyphen.
  EXPECT_FALSE(isValidDnsName("a-.example"));

  // Up to 15 characters, hyphen, underscore and dot included; 16 is too long, and names that start
  // with a hyphen, are only dots, or hold a slash, colon or whitespace are refused.
  for (const char* good : {"harbrix0", "h", "tun-1_x.y", "a23456789012345"}) {
    EXPECT_TRUE(isValidInterfaceName(good)) << good;
  }
  for (const char* bad : {"", ".", "..", "a234567890123456", "-h", "a/b", "a:b", "a b", "a\n"}) {
    EXPECT_FALSE(isValidInterfaceName(bad)) << bad;
  }
}

TEST(RoutingPlan, FullTunnelPerFamilyUsesTheTunnelTableAndRules) {
  struct Case {
    const char* name;
    std::vector<platform::IpPrefix> routes;
    std::vector<RouteEntry> expectedRoutes;  // filled below from text
    std::vector<int> ruleFamilies;
  };
  auto network = [](const char* address, int prefix) {
    return IpPrefix{*parseIpAddress(address), prefix};
  };
  // 254 is the kernel's main routing table id (RT_TABLE_MAIN).
  const std::uint32_t main = 254;
  // The provider's account, expected as the account the tunnel table's rule exempts.
  const std::uint32_t kProvider = 991;
  // Split keeps plain routes in main and drops the addresses' own subnets there; a /0 in a family
  // moves all of that family's routes, the address subnet included, into the tunnel table and adds
  // that family's rules.
  const Case cases[] = {
      {"split: plain routes in main, the address's own subnet left to the kernel",
       {{"10.80.0.0", 16}, {"10.70.0.0", 24}, {"fd70::", 64}, {"fd80::", 48}},
       {{network("10.80.0.0", 16), main}, {network("fd80::", 48), main}},
       {}},
      {"full IPv4, split IPv6",
       {{"0.0.0.0", 0}, {"10.70.0.0", 24}, {"fd80::", 48}},
       {{network("0.0.0.0", 0), kTunnelRoutingTable},
        {network("10.70.0.0", 24), kTunnelRoutingTable},
        {network("fd80::", 48), main}},
       {AF_INET}},
      {"full in both families",
       {{"::", 0}, {"0.0.0.0", 0}},
       {{network("::", 0), kTunnelRoutingTable}, {network("0.0.0.0", 0), kTunnelRoutingTable}},
       {AF_INET, AF_INET6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelNetworkSettings settings;
    settings.ipv4Addresses = {{"10.70.0.2", 24}};
    settings.ipv6Addresses = {{"fd70::2", 64}};
    settings.includedRoutes = c.routes;
    NetconfigError error;
    // Validated first, since planRouting takes only validated settings.
    auto validated = validateSettings(settings, &error);
    ASSERT_TRUE(validated) << error.message;
    RoutingPlan plan = planRouting(*validated, kProvider);
    EXPECT_EQ(plan.routes, c.expectedRoutes);

    std::vector<RuleEntry> expectedRules;
    // Two rules per full family, in the order of ruleFamilies; a split family gets none.
    for (int family : c.ruleFamilies) {
      // The main table (without its default route) is consulted first; the
      // tunnel table then takes every packet but the provider's account's.
      expectedRules.push_back({family, kMainTableRulePriority, main, std::nullopt, 0u});
      expectedRules.push_back(
          {family, kTunnelTableRulePriority, kTunnelRoutingTable, kProvider, std::nullopt});
    }
    EXPECT_EQ(plan.rules, expectedRules);
  }
  // The main table's rule must be consulted before the tunnel table's rule.
  static_assert(kMainTableRulePriority < kTunnelTableRulePriority);
  static_assert(kTunnelTableRulePriority < 32766, "must come before the main table's own rule");
}

}  // namespace
}  // namespace harbrix::platform::netconfig
