// netextd confined as its systemd unit confines it, as far as that can be
// had without systemd: the unit's capability bounding set, no new
// privileges, and a /proc that shows only the processes it could trace and
// none of the system's files (ProtectProc=invisible, ProcSubset=pid). A full
// tunnel still connects and carries traffic: netextd still makes the device,
// routes and rules and starts the extension as its own account, whose
// sockets pass the tunnel by. And the tunnel's DNS goes to systemd-resolved
// exactly when resolved serves netextd's network namespace.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "enter_netns.h"
#include "shared/unique_fd.h"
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

  // Shell commands that prepare netextd's private mount namespace.
  virtual std::string mounts() {
    return "mount -t proc -o hidepid=invisible,subset=pid proc /proc";
  }

  std::vector<std::string> serviceLauncher() override {
    return {"unshare",
            "--mount",
            "--propagation",
            "private",
            "sh",
            "-c",
            mounts() + " && exec setpriv --bounding-set \"$0\" --no-new-privs -- \"$@\"",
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

// systemd-resolved as netextd finds it: a socket listening at
// /run/systemd/resolve/io.systemd.Resolve and resolvectl in /usr/bin, both
// stand-ins that only netextd's mount namespace sees. The stand-in
// resolvectl writes down each call; the socket is made in the network
// namespace a case names, as resolved makes its own in the one it serves.
class ResolvedUnderTheUnitsConfinement : public TunnelUnderTheUnitsConfinement {
 protected:
  std::string mounts() override {
    std::filesystem::create_directories(dir / "run-systemd" / "resolve");
    std::filesystem::create_directories(dir / "bin");
    const auto resolvectl = dir / "bin" / "resolvectl";
    std::ofstream(resolvectl) << "#!/bin/sh\necho \"$*\" >> '" << calls().string() << "'\n";
    ::chmod(resolvectl.c_str(), 0755);
    return TunnelUnderTheUnitsConfinement::mounts() + " && mount --bind '" +
           (dir / "run-systemd").string() + "' /run/systemd && mount -t overlay overlay -o '" +
           "lowerdir=" + (dir / "bin").string() + ":/usr/bin' /usr/bin";
  }

  // resolved's socket, made in the namespace `netns` (the test's own when
  // empty); it listens as long as the fixture lives.
  void startResolved(const std::string& netns) {
    const auto path = dir / "run-systemd" / "resolve" / "io.systemd.Resolve";
    std::optional<netns::EnterNetns> inside;
    if (!netns.empty()) {
      inside.emplace(netns);
      ASSERT_TRUE(inside->entered()) << netns;
    }
    resolved_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(resolved_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0)
        << std::strerror(errno);
    ASSERT_EQ(::listen(resolved_.get(), 4), 0);
  }

  std::filesystem::path calls() const { return dir / "resolvectl-calls"; }
  // What resolvectl was called with, a line per call.
  std::string resolvectlCalls() const {
    std::ifstream in(calls());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string resolverFile() const {
    std::ifstream in(resolvConf);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string withDns() const {
    ClientOptions options;
    options.interfaceLines = std::string("DNS = ") + kServerTunnelAddress + ", corp.example\n";
    return configuration(options);
  }

 private:
  UniqueFd resolved_;
};

// The installed netextd cannot look at other processes' namespaces; resolved
// listening in its own still gets the tunnel's DNS, and the resolver file,
// which resolved may own, stays as it is.
TEST_F(ResolvedUnderTheUnitsConfinement, TheTunnelsDnsGoesToTheResolvedThatServesNetextd) {
  ASSERT_NO_FATAL_FAILURE(startResolved(net->left()));
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(connect(withDns()));
  const std::string set =
      std::string("dns harbrix0 ") + kServerTunnelAddress + "\ndomain harbrix0 ~. corp.example\n";
  EXPECT_EQ(resolvectlCalls(), set) << serviceOutput();
  EXPECT_EQ(resolverFile(), kHostResolverText);
  ASSERT_NO_FATAL_FAILURE(disconnect());
  EXPECT_EQ(resolvectlCalls(), set + "revert harbrix0\n");
  EXPECT_EQ(resolverFile(), kHostResolverText);
}

// The control: a resolved of another namespace (here the test's own) knows
// nothing of netextd's links, and the tunnel's DNS goes to the resolver file.
TEST_F(ResolvedUnderTheUnitsConfinement, AResolvedOfAnotherNamespaceLeavesTheDnsToTheResolverFile) {
  ASSERT_NO_FATAL_FAILURE(startResolved(""));
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(connect(withDns()));
  EXPECT_NE(resolverFile().find(std::string("nameserver ") + kServerTunnelAddress),
            std::string::npos)
      << resolverFile();
  ASSERT_NO_FATAL_FAILURE(disconnect());
  EXPECT_EQ(resolverFile(), kHostResolverText);
  EXPECT_EQ(resolvectlCalls(), "");
}

}  // namespace
}  // namespace harbrix::e2e
