// End to end: netextd and the real harbrix-tunnel in a client namespace, the
// distribution's wireguard-go as the server in another, joined by veth. A
// small driver over the app side of netext activates the extension, saves the
// profile, starts the tunnel with its configuration text, reads the counters
// and stops it.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QVariantMap>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "netns_pair.h"
#include "platform/netext/ne_service_connection.h"
#include "platform/netext/ne_tunnel_provider_manager.h"
#include "shared/hrx_transfer.h"
#include "shared/mac_policy.h"
#include "wireguard_peer.h"

namespace harbrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::NEServiceConnection;
using platform::NETunnelProviderManager;
using platform::NEVPNStatus;
using platform::PlatformError;

constexpr const char* kServerTunnelAddress = "10.77.0.1";
constexpr const char* kClientTunnelAddress = "10.77.0.2";
constexpr int kServerPort = 51820;

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "harbrix_tunnel_netns_tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  return *QCoreApplication::instance();
}

// Runs the Qt loop until `done` holds or the time is up.
template <typename Predicate>
bool spinUntil(Predicate done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Filled by a callback that may still arrive after its waiter gave up, so it
// lives on the heap rather than in the waiter's frame.
template <typename T>
struct Answer {
  bool done = false;
  T value{};
};

template <typename T>
std::shared_ptr<Answer<T>> answer() {
  return std::make_shared<Answer<T>>();
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::optional<std::string> skipReason() {
#if !defined(HARBRIX_NETEXTD_PATH) || !defined(HARBRIX_TUNNEL_PATH)
  return std::string("this build has no netextd or harbrix-tunnel");
#else
  if (auto why = netns::netnsSkipReason({"wireguard-go", "wg", "ping"})) return why;
  return std::nullopt;
#endif
}

class TunnelEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = skipReason()) GTEST_SKIP() << *why;
#if defined(HARBRIX_NETEXTD_PATH) && defined(HARBRIX_TUNNEL_PATH)
    application();
    net = std::make_unique<netns::NetnsPair>("ext");
    dir = net->tempDir();
    clientKeys = netns::generateKeyPair(*net, "client");
    serverKeys = netns::generateKeyPair(*net, "server");
    makeBundle(HARBRIX_TUNNEL_PATH);

    const fs::path socket = dir / "netextd.sock";
    netextd = &net->start(net->left(), {HARBRIX_NETEXTD_PATH, "--socket", socket.string(), "--state-dir",
                                        (dir / "state").string(), "--registry-dir", (dir / "registry").string(),
                                        "--resolv-conf", (dir / "resolv.conf").string(), "--interface", "harbrix0",
                                        "--stop-timeout-ms", "5000"});
    writeText(dir / "resolv.conf", "nameserver 192.0.2.53\n");
    ASSERT_TRUE(spinUntil([&] { return fs::exists(socket); }, 10s)) << netextd->output();

    service = std::make_shared<NEServiceConnection>(QString::fromStdString(socket.string()),
                                                    QString::fromStdString(std::string(MacPolicy::appID)));
    activate();
    saveProfile();
#endif
  }

  void makeBundle(const std::string& executable) {
    bundle = dir / "Harbrix App.app";
    const fs::path extension = bundle / "Contents" / "Library" / "SystemExtensions" /
                               (std::string(MacPolicy::providerID) + ".systemextension");
    fs::create_directories(extension);
    fs::create_directories(bundle / "Contents" / "MacOS");
    writeText(bundle / "Contents" / "Info.json",
              nlohmann::json{{"CFBundleIdentifier", MacPolicy::appID},
                             {"CFBundleShortVersionString", "1.0"},
                             {"CFBundleVersion", "1"}}
                  .dump());
    writeText(extension / "Info.json", nlohmann::json{{"CFBundleIdentifier", MacPolicy::providerID},
                                                      {"CFBundleShortVersionString", "1.0"},
                                                      {"CFBundleVersion", "1"},
                                                      {"CFBundleExecutable", "harbrix-tunnel"}}
                                           .dump());
    fs::copy_file(executable, extension / "harbrix-tunnel", fs::copy_options::overwrite_existing);
    ::chmod((extension / "harbrix-tunnel").c_str(), 0755);
  }

  void activate() {
    auto replied = answer<std::optional<PlatformError>>();
    service->send({{"type", "activate"}, {"identifier", MacPolicy::providerID}, {"bundle", bundle.string()}},
                  [replied](std::optional<PlatformError> e, const nlohmann::json&) {
                    replied->done = true;
                    replied->value = e;
                  });
    ASSERT_TRUE(spinUntil([&] { return replied->done; }, 10s));
    const auto& error = replied->value;
    ASSERT_FALSE(error) << error->domain << " " << error->code << " " << error->message;
  }

  void saveProfile() {
    manager = NETunnelProviderManager::create(service);
    platform::NETunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = QString::fromStdString(std::string(MacPolicy::providerID));
    protocol.serverAddress = "Harbrix";
    manager->protocolConfiguration = protocol;
    manager->localizedDescription = "Harbrix App";
    manager->enabled = true;
    auto saved = answer<std::optional<PlatformError>>();
    manager->saveToPreferences([saved](std::optional<PlatformError> e) {
      saved->done = true;
      saved->value = e;
    });
    ASSERT_TRUE(spinUntil([&] { return saved->done; }, 10s));
    ASSERT_FALSE(saved->value) << saved->value->message;
  }

  void startServer() {
    serverInterface = netns::uniqueName("hxs");
    netns::startWireguardGo(*net, net->right(), serverInterface);
    ASSERT_TRUE(netns::waitForUapiSocket(serverInterface, 10s));
    const std::vector<std::vector<std::string>> commands = {
        {"wg", "set", serverInterface, "private-key", serverKeys.privateKeyFile, "listen-port",
         std::to_string(kServerPort), "peer", clientKeys.publicKey, "allowed-ips", std::string(kClientTunnelAddress) + "/32"},
        {"ip", "address", "add", std::string(kServerTunnelAddress) + "/24", "dev", serverInterface},
        {"ip", "link", "set", serverInterface, "up"},
    };
    for (const auto& command : commands) {
      const auto r = net->run(net->right(), command);
      ASSERT_EQ(r.exitCode, 0) << r.output;
    }
  }

  // A full tunnel: the engine's own packets must leave by the firewall mark.
  std::string configuration(int port) const {
    return "[Interface]\nPrivateKey = " + clientKeys.privateKey + "\nAddress = " + kClientTunnelAddress +
           "/32\nMTU = 1420\n\n[Peer]\nPublicKey = " + serverKeys.publicKey +
           "\nAllowedIPs = 0.0.0.0/0\nEndpoint = " + netns::NetnsPair::rightAddress + ":" + std::to_string(port) +
           "\nPersistentKeepalive = 25\n";
  }

  void startTunnel(const std::string& text) {
    auto accepted = answer<std::optional<PlatformError>>();
    manager->connection().startVPNTunnel(QVariantMap{{"configuration-v1", QString::fromStdString(text)}},
                                         [accepted](std::optional<PlatformError> e) {
                                           accepted->done = true;
                                           accepted->value = e;
                                         });
    ASSERT_TRUE(spinUntil([&] { return accepted->done; }, 10s));
    ASSERT_FALSE(accepted->value) << accepted->value->message;
  }

  NEVPNStatus status() { return manager->connection().status(); }

  std::optional<HRXTransfer> counters() {
    auto answered = answer<std::optional<QByteArray>>();
    const auto& request = HRXTransfer::request();
    const auto sent = manager->connection().sendProviderMessage(
        QByteArray(reinterpret_cast<const char*>(request.data()), static_cast<qsizetype>(request.size())),
        [answered](std::optional<QByteArray> r) {
          answered->done = true;
          answered->value = std::move(r);
        });
    if (sent || !spinUntil([&] { return answered->done; }, 10s) || !answered->value) return std::nullopt;
    const QByteArray& reply = *answered->value;
    return HRXTransfer::decode(std::string_view(reply.constData(), static_cast<std::size_t>(reply.size())));
  }

  std::string clientCommand(const std::vector<std::string>& argv) { return net->run(net->left(), argv).output; }

  void expectNoKeyInOutput() {
    const std::string output = netextd->output();
    for (const auto* key : {&clientKeys.privateKey, &serverKeys.privateKey}) {
      EXPECT_EQ(output.find(*key), std::string::npos) << "a private key was printed";
      EXPECT_EQ(output.find(netns::keyToHex(*key)), std::string::npos) << "a private key was printed";
    }
  }

  std::unique_ptr<netns::NetnsPair> net;
  fs::path dir;
  fs::path bundle;
  netns::KeyPair clientKeys;
  netns::KeyPair serverKeys;
  std::string serverInterface;
  netns::BackgroundProcess* netextd = nullptr;
  std::shared_ptr<NEServiceConnection> service;
  std::shared_ptr<NETunnelProviderManager> manager;
};

TEST_F(TunnelEndToEnd, ConnectsAfterTheHandshakeCarriesTrafficCountsItAndStops) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_EQ(status(), NEVPNStatus::disconnected);
  ASSERT_NO_FATAL_FAILURE(startTunnel(configuration(kServerPort)));

  ASSERT_TRUE(spinUntil([&] { return status() == NEVPNStatus::connected || status() == NEVPNStatus::disconnected; },
                        30s))
      << netextd->output();
  ASSERT_EQ(status(), NEVPNStatus::connected) << netextd->output();
  // Connected only once the handshake is done. The server records it when
  // the client's first packet after it arrives, which may trail the
  // client's own view by a moment under load.
  std::vector<netns::PeerFigures> figures;
  EXPECT_TRUE(spinUntil(
      [&] {
        figures = netns::peerFigures(*net, net->right(), serverInterface);
        return figures.size() == 1 && figures.front().latestHandshake > 0;
      },
      5s))
      << figures.size();

  const auto ping = netns::pingUntilReply(*net, net->left(), kServerTunnelAddress);
  EXPECT_EQ(ping.exitCode, 0) << ping.output;

  const auto first = counters();
  ASSERT_TRUE(first);
  EXPECT_GT(first->rx, 0u);
  EXPECT_GT(first->tx, 0u);
  const auto more = net->run(net->left(), {"ping", "-c", "5", "-i", "0.2", "-s", "1000", "-W", "2", kServerTunnelAddress});
  EXPECT_EQ(more.exitCode, 0) << more.output;
  const auto second = counters();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->session, first->session);
  // Five 1000-byte requests left; at least one reply came back.
  EXPECT_GE(second->tx, first->tx + 5 * 1000);
  EXPECT_GE(second->rx, first->rx + 1000);

  manager->connection().stopVPNTunnel();
  ASSERT_TRUE(spinUntil([&] { return status() == NEVPNStatus::disconnected; }, 15s)) << netextd->output();
  EXPECT_NE(net->run(net->left(), {"ip", "link", "show", "harbrix0"}).exitCode, 0) << "the tunnel device is gone";
  const std::string routes = clientCommand({"ip", "route", "show", "table", "all"});
  EXPECT_EQ(routes.find("harbrix0"), std::string::npos) << routes;
  const std::string rules = clientCommand({"ip", "rule", "show"});
  EXPECT_EQ(rules.find("0x4852"), std::string::npos) << rules;
  EXPECT_FALSE(counters()) << "no counters once stopped";
  expectNoKeyInOutput();
}

TEST_F(TunnelEndToEnd, ServerThatNeverAnswersEndsTheStartAfterAboutTwentySeconds) {
  // Nothing listens on the port: every handshake initiation goes unanswered.
  const auto started = Clock::now();
  ASSERT_NO_FATAL_FAILURE(startTunnel(configuration(kServerPort + 7)));
  ASSERT_TRUE(spinUntil([&] { return status() == NEVPNStatus::connecting; }, 10s)) << netextd->output();
  bool sawConnected = false;
  const bool down = spinUntil(
      [&] {
        sawConnected = sawConnected || status() == NEVPNStatus::connected;
        return status() == NEVPNStatus::disconnected;
      },
      40s);
  const auto elapsed = Clock::now() - started;
  ASSERT_TRUE(down) << netextd->output();
  EXPECT_FALSE(sawConnected);
  EXPECT_GE(elapsed, 19s);
  EXPECT_LE(elapsed, 30s);
  EXPECT_NE(net->run(net->left(), {"ip", "link", "show", "harbrix0"}).exitCode, 0);
  expectNoKeyInOutput();
}

}  // namespace
}  // namespace harbrix
