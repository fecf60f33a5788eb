// DNS from the configuration: with "DNS = <server>, <search domain>" the
// client namespace resolves names through the tunnel's resolver (a small
// responder on the server's tunnel address) while connected, search domains
// included, and gets its own resolver back after the stop.
//
// The namespace's resolver file is the one netextd was given; a resolution
// runs in a private mount namespace where that file is /etc/resolv.conf, so
// the C library reads exactly what netextd wrote.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dns_responder.h"
#include "tunnel_end_to_end.h"

namespace harbrix::e2e {
namespace {

class TunnelDns : public TunnelEndToEnd {
 protected:
  // `getent ahostsv4 name` in the client namespace with resolvConf as /etc/resolv.conf.
  netns::CommandResult resolve(const std::string& name) {
    return client({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                   "mount --bind \"$0\" /etc/resolv.conf && exec getent ahostsv4 \"$1\"",
                   resolvConf.string(), name},
                  30s);
  }

  std::string resolverText() const {
    std::ifstream in(resolvConf);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(TunnelDns, NamesResolveThroughTheTunnelsResolverWhileConnectedOnly) {
  if (auto why = endToEndSkipReason({"unshare", "getent", "mount", "sh"})) GTEST_SKIP() << *why;
  ASSERT_NO_FATAL_FAILURE(startServer());
  netns::DnsResponder responder(
      net->right(), kServerTunnelAddress,
      {{"vpn-only.example", "10.77.0.81"}, {"intranet.corp.example", "10.77.0.80"}});

  // Before: the host's resolver (unreachable here) fails the name at once.
  EXPECT_NE(resolve("vpn-only.example").exitCode, 0);

  ClientOptions options;
  options.interfaceLines = std::string("DNS = ") + kServerTunnelAddress + ", corp.example\n";
  ASSERT_NO_FATAL_FAILURE(connect(configuration(options)));
  const std::string connected = resolverText();
  EXPECT_NE(connected.find(std::string("nameserver ") + kServerTunnelAddress), std::string::npos)
      << connected;
  EXPECT_EQ(connected.find("192.0.2.53"), std::string::npos) << connected;
  EXPECT_NE(connected.find("corp.example"), std::string::npos) << connected;

  const auto name = resolve("vpn-only.example");
  EXPECT_EQ(name.exitCode, 0) << name.output;
  EXPECT_NE(name.output.find("10.77.0.81"), std::string::npos) << name.output;
  EXPECT_TRUE(responder.waitForQuery("vpn-only.example", 5s));
  // A single label is completed with the search domain.
  const auto shortName = resolve("intranet");
  EXPECT_EQ(shortName.exitCode, 0) << shortName.output;
  EXPECT_NE(shortName.output.find("10.77.0.80"), std::string::npos) << shortName.output;
  EXPECT_TRUE(responder.waitForQuery("intranet.corp.example", 5s));

  ASSERT_NO_FATAL_FAILURE(disconnect());
  EXPECT_EQ(resolverText(), kHostResolverText);
  const std::size_t asked = responder.queries().size();
  EXPECT_NE(resolve("vpn-only.example").exitCode, 0);
  EXPECT_EQ(responder.queries().size(), asked)
      << "a query reached the tunnel's resolver after the stop";
}

}  // namespace
}  // namespace harbrix::e2e
