// The app's logic end to end without a window: a model built as the app
// builds it (tunnel controller and extension installer over netextd, the
// service client, the keychain of a private Secret Service session) against
// the local HTTPS test service, whose two servers are harbrix-engine peers,
// each in a namespace of its own: one plain ("wireguard"), one with every
// obfuscation key the engine serves ("amneziawg"). The path monitor is a quiet fake: the network
// does not change during the run.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/mac_app_model.h"
#include "app_stack_fixture.h"
#include "model_fixture.h"

namespace harbrix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::NEVPNStatus;
using testing::run;
using testing::waitUntil;

// The obfuscated server's namespace and the client's: a second underlay.
constexpr const char* kObfuscatedUnderlayClient = "10.202.0.1";
constexpr const char* kObfuscatedUnderlayServer = "10.202.0.2";
constexpr int kObfuscatedPort = 51821;
constexpr const char* kObfuscatedServerAddress = "10.78.0.1";
constexpr const char* kObfuscatedClientAddress = "10.78.0.2";
// Both sides of the obfuscated server, as configuration lines and as the
// engine's control-socket keys.
constexpr const char* kObfuscationLines =
    "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 10\nS2 = 20\nS3 = 30\nS4 = 40\n"
    "H1 = 1234\nH2 = 2345\nH3 = 3456\nH4 = 4567\n"
    "I1 = <b 0x0102>\nI2 = <r 16>\nI3 = <t>\nI4 = <r 8>\nI5 = <b 0xff>\n";
constexpr const char* kObfuscationSettings =
    "jc=4\njmin=40\njmax=70\ns1=10\ns2=20\ns3=30\ns4=40\n"
    "h1=1234\nh2=2345\nh3=3456\nh4=4567\n"
    "i1=<b 0x0102>\ni2=<r 16>\ni3=<t>\ni4=<r 8>\ni5=<b 0xff>\n";

class AppEndToEnd : public testing::AppStackFixture {
 protected:
  void TearDown() override {
    testing::AppStackFixture::TearDown();
    // Its engine is stopped with the pair's processes; the name goes now.
    if (net && !obfuscatedNamespace.empty())
      net->run("", {"ip", "netns", "del", obfuscatedNamespace});
  }

  // The second peer, with the obfuscation keys, in a namespace of its own
  // joined to the client's by a second veth pair.
  void startObfuscatedServer() {
    obfuscatedNamespace = netns::uniqueName("hxobf");
    const auto added = net->run("", {"ip", "netns", "add", obfuscatedNamespace});
    ASSERT_EQ(added.exitCode, 0) << added.output;
    const std::string clientEnd = netns::uniqueName("hxoc");
    const std::string serverEnd = netns::uniqueName("hxos");
    const std::vector<std::pair<std::string, std::vector<std::string>>> links = {
        {"",
         {"ip", "link", "add", clientEnd, "netns", net->left(), "type", "veth", "peer", "name",
          serverEnd, "netns", obfuscatedNamespace}},
        {net->left(),
         {"ip", "address", "add", std::string(kObfuscatedUnderlayClient) + "/24", "dev",
          clientEnd}},
        {net->left(), {"ip", "link", "set", clientEnd, "up"}},
        {obfuscatedNamespace,
         {"ip", "address", "add", std::string(kObfuscatedUnderlayServer) + "/24", "dev",
          serverEnd}},
        {obfuscatedNamespace, {"ip", "link", "set", serverEnd, "up"}},
        {obfuscatedNamespace, {"ip", "link", "set", "lo", "up"}},
    };
    for (const auto& [where, command] : links) {
      const auto r = net->run(where, command);
      ASSERT_EQ(r.exitCode, 0) << r.output;
    }

    obfuscatedKeys = netns::generateKeyPair(*net, "server2");
    obfuscatedInterface = netns::uniqueName("hxo");
    net->start(obfuscatedNamespace, {HARBRIX_ENGINE_PATH, "-f", obfuscatedInterface});
    ASSERT_TRUE(netns::waitForUapiSocket(obfuscatedInterface, 10s));
    const std::vector<std::vector<std::string>> commands = {
        {"wg", "set", obfuscatedInterface, "private-key", obfuscatedKeys.privateKeyFile,
         "listen-port", std::to_string(kObfuscatedPort), "peer", clientKeys.publicKey,
         "allowed-ips", std::string(kObfuscatedClientAddress) + "/32"},
        {"ip", "address", "add", std::string(kObfuscatedServerAddress) + "/24", "dev",
         obfuscatedInterface},
        {"ip", "link", "set", obfuscatedInterface, "up"},
    };
    for (const auto& command : commands) {
      const auto r = net->run(obfuscatedNamespace, command);
      ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    const auto reply = netns::uapiExchange(obfuscatedInterface,
                                           std::string("set=1\n") + kObfuscationSettings + "\n");
    ASSERT_TRUE(reply);
    ASSERT_NE(reply->find("errno=0"), std::string::npos) << *reply;
  }

  std::string obfuscatedConfiguration() const {
    return "[Interface]\nPrivateKey = " + clientKeys.privateKey +
           "\nAddress = " + kObfuscatedClientAddress + "/32\nMTU = 1420\n" + kObfuscationLines +
           "\n[Peer]\nPublicKey = " + obfuscatedKeys.publicKey +
           "\nAllowedIPs = 0.0.0.0/0\nEndpoint = " + kObfuscatedUnderlayServer + ":" +
           std::to_string(kObfuscatedPort) + "\n";
  }

  MacAppModel& makeModel() {
    MacAppModel::Timing timing;
    timing.tick = 200ms;
    return testing::AppStackFixture::makeModel(timing);
  }

  // The server side's latest handshake with the client, 0 for none.
  std::uint64_t handshake(const std::string& interface) {
    const std::string& where =
        interface == obfuscatedInterface ? obfuscatedNamespace : net->right();
    for (const auto& peer : netns::peerFigures(*net, where, interface)) {
      if (peer.publicKey == clientKeys.publicKey) return peer.latestHandshake;
    }
    return 0;
  }

  // Until the ticker reads `status`; the server's handshake as it was then.
  bool reaches(NEVPNStatus status) {
    return waitUntil([&] { return model->tunnel().status() == status; }, 60s);
  }

  netns::KeyPair obfuscatedKeys;
  std::string obfuscatedInterface;
  std::string obfuscatedNamespace;
};

TEST_F(AppEndToEnd, AccountConnectRatesServerChangeDisconnectAndRemoval) {
  e2e::ServerOptions plain;
  plain.peer = e2e::PeerKind::harbrixEngine;
  ASSERT_NO_FATAL_FAILURE(startServer(plain));
  ASSERT_NO_FATAL_FAILURE(startObfuscatedServer());
  portal.setServers(json::parse(R"([
    {"id": 1, "name": "Plain 1", "country_code": "DE", "server_type": "wireguard",
     "server_category": "vpn", "slot_eligible": true, "status": "online"},
    {"id": 2, "name": "Veiled 1", "country_code": "NL", "server_type": "amneziawg",
     "server_category": "vpn", "slot_eligible": true, "status": "online"}])"));
  portal.setConfiguration(1, configuration());
  portal.setConfiguration(2, obfuscatedConfiguration());

  MacAppModel& m = makeModel();
  ASSERT_TRUE(run(m.start(), 60s));
  EXPECT_TRUE(m.loaded());
  EXPECT_EQ(m.session(), std::nullopt);

  // An account, and the servers with it.
  ASSERT_TRUE(run(m.createAccount(""), 60s));
  ASSERT_EQ(m.error(), std::nullopt);
  ASSERT_TRUE(m.session());
  ASSERT_EQ(m.regions().size(), 2u);
  EXPECT_EQ(m.selectedServer(), 1);

  // Connected only once the peer has seen the handshake; traffic flows.
  ASSERT_TRUE(run(m.toggleVPN(), 120s));
  ASSERT_EQ(m.error(), std::nullopt) << serviceOutput();
  EXPECT_TRUE(m.wantsConnection());
  ASSERT_TRUE(reaches(NEVPNStatus::connected)) << serviceOutput();
  EXPECT_GT(handshake(serverInterface), 0u);
  EXPECT_EQ(netns::pingUntilReply(*net, net->left(), e2e::kServerTunnelAddress).exitCode, 0);

  // The ticker's rates while traffic runs.
  auto& traffic = net->start(net->left(),
                             {"ping", "-q", "-i", "0.01", "-s", "1200", e2e::kServerTunnelAddress});
  EXPECT_TRUE(
      waitUntil([&] { return m.tunnel().downloadMbps() > 0 && m.tunnel().uploadMbps() > 0; }, 60s));
  traffic.stop();

  // Another server while connected: down, stored, up again over the
  // obfuscated peer.
  ASSERT_TRUE(run(m.chooseRegion(2), 120s));
  ASSERT_EQ(m.error(), std::nullopt) << serviceOutput();
  EXPECT_EQ(m.selectedServer(), 2);
  const auto stored = SystemCredentialVault().load(MacAppModel::kSessionItem);
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::parse(stored->view())["selectedServer"], 2);
  ASSERT_TRUE(reaches(NEVPNStatus::connected)) << serviceOutput();
  EXPECT_GT(handshake(obfuscatedInterface), 0u);
  EXPECT_EQ(netns::pingUntilReply(*net, net->left(), kObfuscatedServerAddress).exitCode, 0);

  // Disconnect.
  ASSERT_TRUE(run(m.toggleVPN(), 60s));
  EXPECT_EQ(m.error(), std::nullopt);
  EXPECT_FALSE(m.wantsConnection());
  EXPECT_EQ(m.tunnel().status(), NEVPNStatus::disconnected);

  // The set-up removed: no profile left, the extension deactivated.
  ASSERT_TRUE(run(m.removeVPN(), 60s));
  EXPECT_EQ(m.error(), std::nullopt);
  TunnelController probe(service);
  ASSERT_TRUE(run(probe.refresh()));
  EXPECT_EQ(probe.manager(), nullptr);
  EXPECT_TRUE(waitUntil([&] { return m.installer().state() == ExtensionStatus::idle(); }, 60s));
}

}  // namespace
}  // namespace harbrix
