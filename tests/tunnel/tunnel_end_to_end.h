#pragma once

// End to end: netextd and the real harbrix-tunnel in a client namespace, a
// real peer (the distribution's wireguard-go, or harbrix-engine where the
// case needs the obfuscation keys) as the server in another, joined by veth:
//
//     client namespace (left)                       server namespace (right)
//     netextd -> harbrix-tunnel, harbrix0            peer daemon, tunnel 10.77.0.1
//     veth 10.201.0.1 [fd00::2] ──────────────────── veth 10.201.0.2 [fd00::1]
//
// SetUp starts netextd, activates the extension and saves the profile
// through the app side of netext; a test then starts a server, connects
// with a configuration text and looks at the namespaces from outside.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "netns_pair.h"
#include "platform/netext/ne_service_connection.h"
#include "platform/netext/ne_tunnel_provider_manager.h"
#include "shared/hrx_transfer.h"
#include "wireguard_peer.h"

namespace harbrix::e2e {

using namespace std::chrono_literals;

inline constexpr const char* kServerTunnelAddress = "10.77.0.1";
inline constexpr const char* kClientTunnelAddress = "10.77.0.2";
inline constexpr const char* kServerTunnelAddress6 = "fd77::1";
inline constexpr const char* kClientTunnelAddress6 = "fd77::2";
// The underlay's IPv6 addresses (addUnderlayIPv6()).
inline constexpr const char* kServerUnderlay6 = "fd00::1";
inline constexpr const char* kClientUnderlay6 = "fd00::2";
inline constexpr int kServerPort = 51820;
// The resolver the client namespace had before the tunnel.
inline constexpr const char* kHostResolverText = "nameserver 192.0.2.53\n";

// Runs the Qt loop until `done` holds or the time is up.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Why the end-to-end tests cannot run here (also for `tools` missing).
std::optional<std::string> endToEndSkipReason(std::vector<std::string> tools = {});

enum class PeerKind { wireguardGo, harbrixEngine };
inline void PrintTo(PeerKind kind, std::ostream* out) {
  *out << (kind == PeerKind::wireguardGo ? "wireguard-go" : "harbrix-engine");
}

struct ServerOptions {
  PeerKind peer = PeerKind::wireguardGo;
  std::vector<std::string> addresses = {std::string(kServerTunnelAddress) + "/24"};
  std::vector<std::string> clientAllowedIPs = {std::string(kClientTunnelAddress) + "/32"};
  // Further control-socket lines for harbrix-engine (obfuscation, timers).
  std::string engineSettings;
  int mtu = 0;  // 0: the daemon's own
};

struct ClientOptions {
  std::string addresses = std::string(kClientTunnelAddress) + "/32";
  std::string allowedIPs = "0.0.0.0/0";
  std::string endpoint =
      std::string(netns::NetnsPair::rightAddress) + ":" + std::to_string(kServerPort);
  std::optional<int> mtu = 1420;
  // Further [Interface] lines, each ending in a line break.
  std::string interfaceLines;
};

// The endpoint of the server over the IPv4 or the IPv6 underlay.
std::string serverEndpoint(bool ipv6Underlay);
// A full tunnel's AllowedIPs value of `count` entries: 0.0.0.0/0 and
// count - 1 distinct /24 prefixes in 172.16.0.0/12, none of which is the
// underlay's or the tunnel's own subnet.
std::string manyAllowedIPs(int count);
// Both sides with IPv4 and IPv6 tunnel addresses; the client's allowed IPs
// are 0.0.0.0/0 and ::/0.
ServerOptions dualStackServer();
ClientOptions dualStackClient();

class TunnelEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override;

  // A command netextd is started through (for a private mount namespace),
  // empty for none. Its last element is followed by netextd's own argv.
  virtual std::vector<std::string> serviceLauncher() { return {}; }

  void makeBundle(const std::string& executable);
  void activate();
  void saveProfile();

  void startServer(const ServerOptions& options = {});
  std::string configuration(const ClientOptions& options = {}) const;
  void startTunnel(const std::string& text);
  // Starts and waits until connected.
  void connect(const std::string& text);
  // Stops and waits until disconnected.
  void disconnect();

  // fd00::1/64 on the server's veth, fd00::2/64 on the client's, usable at once.
  void addUnderlayIPv6();
  // The MTU of both veth ends.
  void setUnderlayMtu(int mtu);
  // tcpdump on the client's veth, once it says it listens. Each packet is
  // written as it comes, so the file can be read while it captures.
  netns::BackgroundProcess& startUnderlayCapture(const std::string& file);
  // The packets of the capture `file` that `filter` selects, one line each.
  std::vector<std::string> capturedPackets(const std::string& file, const std::string& filter);

  platform::NEVPNStatus status();
  std::optional<HRXTransfer> counters();
  netns::CommandResult client(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  netns::CommandResult server(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  std::string clientCommand(const std::vector<std::string>& argv) { return client(argv).output; }
  void expectNoKeyInOutput();
  std::string serviceOutput() const { return netextd ? netextd->output() : std::string(); }

  std::unique_ptr<netns::NetnsPair> net;
  std::filesystem::path dir;
  std::filesystem::path bundle;
  std::filesystem::path resolvConf;
  netns::KeyPair clientKeys;
  netns::KeyPair serverKeys;
  std::string serverInterface;
  netns::BackgroundProcess* netextd = nullptr;
  netns::BackgroundProcess* serverDaemon = nullptr;
  std::shared_ptr<platform::NEServiceConnection> service;
  std::shared_ptr<platform::NETunnelProviderManager> manager;
};

}  // namespace harbrix::e2e
