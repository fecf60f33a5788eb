#pragma once

// Helpers for tests that run userspace WireGuard daemons (the distribution's
// wireguard-go, or harbrix-engine) inside a NetnsPair and configure them
// with `wg` or by talking to their control socket directly.
//
//     auto keys = harbrix::netns::generateKeyPair(net, "server");
//     auto& daemon = harbrix::netns::startWireguardGo(net, net.right(), ifname);
//     ASSERT_TRUE(harbrix::netns::waitForUapiSocket(ifname, 5s));
//     net.run(net.right(), {"wg", "set", ifname, "private-key", keys.privateKeyFile, ...});
//     auto reply = harbrix::netns::uapiExchange(ifname, "set=1\njc=3\n\n");  // "errno=0\n\n"
//
// Control sockets live in /var/run/wireguard, which all namespaces share,
// so interface names must come from uniqueName().

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netns_pair.h"

namespace harbrix::netns {

struct KeyPair {
  std::string privateKey;      // base64, as `wg genkey` prints it
  std::string publicKey;       // base64
  std::string privateKeyFile;  // 0600 file in the pair's temporary folder
};

// `wg genkey` and `wg pubkey`. Throws std::runtime_error when wg fails.
KeyPair generateKeyPair(const NetnsPair& net, const std::string& label);
// `wg genpsk`, written to a 0600 file; returns {key, file}.
std::pair<std::string, std::string> generatePresharedKey(const NetnsPair& net,
                                                         const std::string& label);

// The 64 lowercase hex digits of a base64 key, or empty when it is none.
std::string keyToHex(const std::string& base64);

// /var/run/wireguard/<name>.sock
std::string uapiSocketPath(const std::string& interfaceName);
// Waits until the control socket accepts connections.
bool waitForUapiSocket(const std::string& interfaceName, std::chrono::milliseconds timeout);
// Sends `request` and returns everything read until a reply ends with an
// empty line (or the peer hangs up); nothing when no connection is possible.
std::optional<std::string> uapiExchange(
    const std::string& interfaceName, const std::string& request,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
// The pid of the process serving the socket (SO_PEERCRED), or nothing.
std::optional<pid_t> uapiServerPid(const std::string& interfaceName);

// `WG_PROCESS_FOREGROUND=1 wireguard-go <interfaceName>` inside `netns`.
BackgroundProcess& startWireguardGo(NetnsPair& net, const std::string& netns,
                                    const std::string& interfaceName);

// Per-peer figures from `wg show <ifname> latest-handshakes` and `... transfer`.
struct PeerFigures {
  std::string publicKey;
  std::uint64_t latestHandshake = 0;  // Unix seconds, 0 = never
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
};
std::vector<PeerFigures> peerFigures(const NetnsPair& net, const std::string& netns,
                                     const std::string& interfaceName);

// Pings `address` from `netns` until one reply comes or `attempts` one-second
// tries are used up; then sends `count` more and returns the last result.
CommandResult pingUntilReply(const NetnsPair& net, const std::string& netns,
                             const std::string& address, int attempts = 8, int count = 3);

// One UDP datagram of a capture.
struct CapturedDatagram {
  std::string source;       // "a.b.c.d"
  std::string destination;  // "a.b.c.d"
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  std::vector<std::uint8_t> payload;
};
// The IPv4 UDP datagrams of a pcap file (Ethernet or Linux cooked link types).
// Throws std::runtime_error when the file is no pcap file.
std::vector<CapturedDatagram> readPcapUdp(const std::string& path);

}  // namespace harbrix::netns
