// harbrix-engine against the distribution's wireguard-go, in two network
// namespaces joined by a veth pair, configured with `wg` as any userspace
// WireGuard daemon; and the daemon's own life cycle (detaching, serving the
// control socket, stopping on SIGTERM). Every run checks that no configured
// key shows up in what the daemons print.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netns_pair.h"
#include "shared/unique_fd.h"
#include "wireguard_peer.h"

#ifndef HARBRIX_ENGINE_PATH
#define HARBRIX_ENGINE_PATH ""
#endif

namespace harbrix::engine {
namespace {

using namespace std::chrono_literals;
using netns::BackgroundProcess;
using netns::KeyPair;
using netns::NetnsPair;

constexpr const char* kEngine = HARBRIX_ENGINE_PATH;

std::optional<std::string> skipReason(std::vector<std::string> tools) {
  tools.push_back("wg");
  tools.push_back("ping");
  if (auto why = netns::netnsSkipReason(tools)) return why;
  if (std::string(kEngine).empty() || ::access(kEngine, X_OK) != 0)
    return "harbrix-engine was not built";
  return std::nullopt;
}

// No key may appear in `output`, neither as base64 nor as hex.
void expectNoKeys(const std::string& who, const std::string& output,
                  const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    const std::string hex = netns::keyToHex(key);
    ASSERT_FALSE(hex.empty());
    EXPECT_EQ(output.find(key), std::string::npos) << who << " printed a configured key (base64)";
    EXPECT_EQ(output.find(hex), std::string::npos) << who << " printed a configured key (hex)";
  }
}

struct Side {
  std::string netns;
  std::string interface;
  std::string vethAddress;
  std::string tunnelAddress;
  KeyPair keys;
  BackgroundProcess* daemon = nullptr;
};

// `wg set` for one peer, then address and link up. The endpoint is given
// only to the side that must start the handshake.
void configure(const NetnsPair& net, const Side& self, const Side& peer, const std::string& pskFile,
               bool knowsEndpoint) {
  std::vector<std::string> args = {"wg",
                                   "set",
                                   self.interface,
                                   "private-key",
                                   self.keys.privateKeyFile,
                                   "listen-port",
                                   "51820",
                                   "peer",
                                   peer.keys.publicKey,
                                   "preshared-key",
                                   pskFile,
                                   "allowed-ips",
                                   peer.tunnelAddress + "/32"};
  if (knowsEndpoint) {
    args.push_back("endpoint");
    args.push_back(peer.vethAddress + ":51820");
  }
  auto set = net.run(self.netns, args);
  ASSERT_EQ(set.exitCode, 0) << self.interface << ": " << set.output;
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"ip", "addr", "add", self.tunnelAddress + "/24", "dev",
                                 self.interface},
        std::vector<std::string>{"ip", "link", "set", self.interface, "up"}}) {
    auto r = net.run(self.netns, command);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
}

// `wg show` on one side: a handshake and traffic in both directions.
void expectHandshakeAndCounters(const NetnsPair& net, const Side& self, const Side& peer) {
  auto show = net.run(self.netns, {"wg", "show", self.interface});
  ASSERT_EQ(show.exitCode, 0) << show.output;
  EXPECT_NE(show.output.find("latest handshake:"), std::string::npos) << self.interface << "\n"
                                                                      << show.output;
  EXPECT_NE(show.output.find("transfer:"), std::string::npos) << self.interface << "\n"
                                                              << show.output;
  auto figures = netns::peerFigures(net, self.netns, self.interface);
  ASSERT_EQ(figures.size(), 1u) << show.output;
  EXPECT_EQ(figures[0].publicKey, peer.keys.publicKey);
  EXPECT_GT(figures[0].latestHandshake, 0u) << self.interface;
  EXPECT_GT(figures[0].rxBytes, 0u) << self.interface;
  EXPECT_GT(figures[0].txBytes, 0u) << self.interface;
}

// Our engine on the left, wireguard-go on the right; one of them knows the
// other's endpoint and so initiates. Pings go both ways.
void runAgainstWireguardGo(bool engineInitiates) {
  NetnsPair net(engineInitiates ? "wgi" : "wgr");
  Side engine{net.left(), netns::uniqueName("hxe"), NetnsPair::leftAddress, "10.202.0.1",
              netns::generateKeyPair(net, "engine")};
  Side reference{net.right(), netns::uniqueName("hxg"), NetnsPair::rightAddress, "10.202.0.2",
                 netns::generateKeyPair(net, "reference")};
  const auto [psk, pskFile] = netns::generatePresharedKey(net, "shared");

  engine.daemon = &net.start(engine.netns, {kEngine, "-f", engine.interface});
  reference.daemon = &netns::startWireguardGo(net, reference.netns, reference.interface);
  ASSERT_TRUE(netns::waitForUapiSocket(engine.interface, 5s)) << engine.daemon->output();
  ASSERT_TRUE(netns::waitForUapiSocket(reference.interface, 5s)) << reference.daemon->output();

  ASSERT_NO_FATAL_FAILURE(configure(net, engine, reference, pskFile, engineInitiates));
  ASSERT_NO_FATAL_FAILURE(configure(net, reference, engine, pskFile, !engineInitiates));

  const Side& initiator = engineInitiates ? engine : reference;
  const Side& responder = engineInitiates ? reference : engine;
  auto first = netns::pingUntilReply(net, initiator.netns, responder.tunnelAddress);
  EXPECT_EQ(first.exitCode, 0) << "initiator to responder:\n" << first.output;
  auto back = netns::pingUntilReply(net, responder.netns, initiator.tunnelAddress, 3);
  EXPECT_EQ(back.exitCode, 0) << "responder to initiator:\n" << back.output;

  expectHandshakeAndCounters(net, engine, reference);
  expectHandshakeAndCounters(net, reference, engine);

  EXPECT_EQ(engine.daemon->stop(), 0) << "harbrix-engine did not stop cleanly on SIGTERM";
  reference.daemon->stop();
  const std::vector<std::string> everyKey = {engine.keys.privateKey, engine.keys.publicKey,
                                             reference.keys.privateKey, reference.keys.publicKey,
                                             psk};
  expectNoKeys("harbrix-engine", engine.daemon->output(), everyKey);
  EXPECT_EQ(engine.daemon->output(), "") << "harbrix-engine printed something in normal operation";
  expectNoKeys("wireguard-go", reference.daemon->output(),
               {engine.keys.privateKey, reference.keys.privateKey, psk});
}

TEST(EngineInteropNetns, EngineInitiatesToWireguardGo) {
  if (auto why = skipReason({"wireguard-go"})) GTEST_SKIP() << *why;
  runAgainstWireguardGo(true);
}

TEST(EngineInteropNetns, WireguardGoInitiatesToEngine) {
  if (auto why = skipReason({"wireguard-go"})) GTEST_SKIP() << *why;
  runAgainstWireguardGo(false);
}

// True while `pid` runs (a zombie waiting for its reaper does not count).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// Kills a detached daemon that a failed test left behind.
struct PidGuard {
  pid_t pid = 0;
  ~PidGuard() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

TEST(EngineDaemonNetns, DetachesServesTheSocketAndStopsOnSigint) {
  if (auto why = skipReason({})) GTEST_SKIP() << *why;
  NetnsPair net("dmn");
  const std::string name = netns::uniqueName("hxd");
  auto started = net.run(net.left(), {kEngine, name});
  ASSERT_EQ(started.exitCode, 0) << started.output;
  EXPECT_EQ(started.output, "");
  auto pid = netns::uapiServerPid(name);
  ASSERT_TRUE(pid);
  PidGuard guard{*pid};

  // The interface is in the namespace it was started in, and only there.
  EXPECT_EQ(net.run(net.left(), {"ip", "link", "show", name}).exitCode, 0);
  EXPECT_NE(net.run(net.right(), {"ip", "link", "show", name}).exitCode, 0);
  auto link = net.run(net.left(), {"ip", "-o", "link", "show", name});
  EXPECT_NE(link.output.find(" mtu 1420 "), std::string::npos) << link.output;

  // A second daemon for the same name fails and says why.
  auto again = net.run(net.left(), {kEngine, "-f", name});
  EXPECT_NE(again.exitCode, 0);
  EXPECT_FALSE(again.output.empty());

  const KeyPair keys = netns::generateKeyPair(net, "daemon");
  auto set = net.run(
      net.left(), {"wg", "set", name, "private-key", keys.privateKeyFile, "listen-port", "51999"});
  EXPECT_EQ(set.exitCode, 0) << set.output;
  auto show = net.run(net.left(), {"wg", "show", name});
  EXPECT_EQ(show.exitCode, 0) << show.output;
  EXPECT_NE(show.output.find("interface: " + name), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("public key: " + keys.publicKey), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("listening port: 51999"), std::string::npos) << show.output;

  // Bad input on the socket gets an errno reply and leaves the daemon serving.
  const std::vector<std::string> badRequests = {
      "set=1\nprivate_key=not-hex\n\n",
      "set=1\nlisten_port=70000\n\n",
      "set=1\nno_such_key=1\n\n",
      "hello\n\n",
      std::string("set=1\n\xff\x00=\n\n", 10),
  };
  for (const auto& request : badRequests) {
    auto reply = netns::uapiExchange(name, request, 2s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rfind("errno=-", 0), 0u) << *reply;
  }
  auto get = netns::uapiExchange(name, "get=1\n\n");
  ASSERT_TRUE(get);
  EXPECT_NE(get->find("listen_port=51999\n"), std::string::npos)
      << "the bad requests changed something";
  EXPECT_EQ(get->size() >= 9 ? get->substr(get->size() - 9) : *get, "errno=0\n\n");

  auto usage = net.run(net.left(), {kEngine});
  EXPECT_EQ(usage.exitCode, 2);

  // SIGINT stops it like SIGTERM (which the interop tests use).
  const UniqueFd ended(
      static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));  // readable once it ends
  ASSERT_TRUE(ended);
  ASSERT_EQ(::kill(*pid, SIGINT), 0);
  pollfd p{ended.get(), POLLIN, 0};
  ::poll(&p, 1, 60000);  // the limit only guards against a hang
  EXPECT_FALSE(alive(*pid)) << "still running after SIGINT";
  guard.pid = 0;
  EXPECT_FALSE(netns::waitForUapiSocket(name, 10ms));
  EXPECT_NE(::access(netns::uapiSocketPath(name).c_str(), F_OK), 0) << "socket file left behind";
  EXPECT_NE(net.run(net.left(), {"ip", "link", "show", name}).exitCode, 0)
      << "interface left behind";
}

}  // namespace
}  // namespace harbrix::engine
