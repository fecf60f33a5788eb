// netextd confined as its systemd unit confines it, as far as that can be
// had without systemd: the unit's capability bounding set, no new
// privileges, and a /proc that shows only the processes it could trace and
// none of the system's files (ProtectProc=invisible, ProcSubset=pid). A full
// tunnel still connects and carries traffic: netextd still makes the device,
// routes and rules and starts the extension as its own account, whose
// sockets pass the tunnel by.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tunnel_end_to_end.h"

namespace harbrix::e2e {
namespace {

// The unit's CapabilityBoundingSet as setpriv takes it: "-all,+net_admin,...".
std::string unitBoundingSet() {
  std::ifstream unit(HARBRIX_NETEXTD_UNIT);
  const std::string key = "CapabilityBoundingSet=";
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream names(line.substr(key.size()));
    std::string out = "-all";
    for (std::string name; names >> name;) {
      if (name.rfind("CAP_", 0) == 0) name = name.substr(4);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      out += ",+" + name;
    }
    return out;
  }
  return {};
}

class TunnelUnderTheUnitsConfinement : public TunnelEndToEnd {
 protected:
  void SetUp() override {
    if (auto why = endToEndSkipReason({"unshare", "mount", "sh", "setpriv"})) GTEST_SKIP() << *why;
    ASSERT_FALSE(unitBoundingSet().empty())
        << "no CapabilityBoundingSet in " << HARBRIX_NETEXTD_UNIT;
    TunnelEndToEnd::SetUp();
  }

  std::vector<std::string> serviceLauncher() override {
    return {"unshare",
            "--mount",
            "--propagation",
            "private",
            "sh",
            "-c",
            "mount -t proc -o hidepid=invisible,subset=pid proc /proc && "
            "exec setpriv --bounding-set \"$0\" --no-new-privs -- \"$@\"",
            unitBoundingSet()};
  }
};

TEST_F(TunnelUnderTheUnitsConfinement, AFullTunnelConnectsAndCarriesTraffic) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(connect(configuration()));
  const auto ping = netns::pingUntilReply(*net, net->left(), kServerTunnelAddress);
  EXPECT_EQ(ping.exitCode, 0) << ping.output;
  const auto counted = counters();
  ASSERT_TRUE(counted);
  EXPECT_GT(counted->rx, 0u);
  ASSERT_NO_FATAL_FAILURE(disconnect());
}

}  // namespace
}  // namespace harbrix::e2e
