/*
 * Checks the resolvectl argument lists built from DNS settings. A dns command always comes first,
 * with servers printed canonically (fd70:0:0:0::1 becomes fd70::1). A domain command follows only
 * when there are search domains or the tunnel is full, and in that case ~. comes first.
 */
#include "platform/netconfig/resolved_backend.h"

#include <gtest/gtest.h>

namespace harbrix::platform::netconfig {
namespace {

using Commands = std::vector<std::vector<std::string>>;

TEST(ResolvedBackend, ArgumentsCarryCanonicalValuesAndRouteEveryNameOnlyForAFullTunnel) {
  struct Case {
    const char* name;
    std::vector<std::string> domains;
    bool fullTunnel;
    Commands expected;
  };
  // Each case gives the exact list of commands, in order.
  const Case cases[] = {
      {"split, no domains", {}, false, {{"dns", "harbrix0", "10.70.0.1", "fd70::1"}}},
      {"split with domains",
       {"corp.example"},
       false,
       {{"dns", "harbrix0", "10.70.0.1", "fd70::1"}, {"domain", "harbrix0", "corp.example"}}},
      {"full, no domains",
       {},
       true,
       {{"dns", "harbrix0", "10.70.0.1", "fd70::1"}, {"domain", "harbrix0", "~."}}},
      {"full with domains",
       {"corp.example", "lab.example"},
       true,
       {{"dns", "harbrix0", "10.70.0.1", "fd70::1"},
        {"domain", "harbrix0", "~.", "corp.example", "lab.example"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DnsSettings settings{"harbrix0",
                         {*parseIpAddress("10.70.0.1"), *parseIpAddress("fd70:0:0:0::1")},
                         c.domains,
                         c.fullTunnel};
    EXPECT_EQ(resolvectlArguments(settings), c.expected);
  }
}

}  // namespace
}  // namespace harbrix::platform::netconfig
