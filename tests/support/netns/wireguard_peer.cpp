/*
 * Helpers that drive `wg` and wireguard-go daemons in namespace tests. Keys come from `wg`
 * commands run through NetnsPair. Control sockets in /var/run/wireguard are reached over Unix
 * stream sockets: waitForUapiSocket, uapiExchange and uapiServerPid each open their own connection
 * with connectTo and close it. Status figures are parsed from `wg show` output, and a pcap reader
 * pulls IPv4 UDP datagrams out of capture files.
 */
#include "wireguard_peer.h"

#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace harbrix::netns {
namespace {

// Only trailing newline, carriage return and space are removed. `wg` output ends in a newline.
std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

// Returns a connected descriptor, or -1 on any failure without saying which.
int connectTo(const std::string& interfaceName) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = uapiSocketPath(interfaceName);
  // sun_path must also hold the terminating NUL. A path that would not fit is refused instead of
  // truncated.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads a big-endian 16-bit field, as network and capture headers store them.
std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

KeyPair generateKeyPair(const NetnsPair& net, const std::string& label) {
  KeyPair keys;
  // Runs in the current namespace (""), since key generation needs no network.
  auto secret = net.run("", {"wg", "genkey"});
  if (secret.exitCode != 0) throw std::runtime_error("wg genkey failed");
  keys.privateKey = trim(secret.output);
  // The file lets `wg set ... private-key` take the key by path.
  keys.privateKeyFile = net.writeFile(label + ".key", keys.privateKey + "\n");
  auto pub = net.runWithInput("", {"wg", "pubkey"}, keys.privateKey + "\n");
  keys.publicKey = trim(pub.output);
  // A 32-byte key is 44 characters in padded base64, so any other length means wg printed no key.
  if (pub.exitCode != 0 || keys.publicKey.size() != 44)
    throw std::runtime_error("wg pubkey failed");
  return keys;
}

std::pair<std::string, std::string> generatePresharedKey(const NetnsPair& net,
                                                         const std::string& label) {
  auto psk = net.run("", {"wg", "genpsk"});
  if (psk.exitCode != 0) throw std::runtime_error("wg genpsk failed");
  std::string key = trim(psk.output);
  return {key, net.writeFile(label + ".psk", key + "\n")};
}

std::string keyToHex(const std::string& base64) {
  unsigned char raw[32];
  size_t length = 0;
  // Input that decodes to anything but exactly 32 bytes gives the empty string. A valid key yields
  // 64 hex digits plus NUL, which fills hex[65].
  if (sodium_base642bin(raw, sizeof raw, base64.c_str(), base64.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != sizeof raw)
    return {};
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  return hex;
}

std::string uapiSocketPath(const std::string& interfaceName) {
  return "/var/run/wireguard/" + interfaceName + ".sock";
}

bool waitForUapiSocket(const std::string& interfaceName, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A successful connect counts, not merely the socket file's presence. Attempts come every 20 ms
  // until the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = connectTo(interfaceName);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<std::string> uapiExchange(const std::string& interfaceName,
                                        const std::string& request,
                                        std::chrono::milliseconds timeout) {
  const int fd = connectTo(interfaceName);
  // nullopt only when no connection is possible. After that, whatever was read (possibly partial
  // or empty) is returned.
  if (fd < 0) return std::nullopt;
  std::string_view rest = request;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    // A failed send stops sending, but any reply is still read.
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A reply ends with "errno=N\n\n".
    const auto errnoAt = reply.rfind("errno=");
    // The end marker is searched after the last "errno=", so the reply ends only once its closing
    // blank line has arrived.
    if (errnoAt != std::string::npos && reply.find("\n\n", errnoAt) != std::string::npos) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Waits at most the remaining time. Timeout, error or hang-up end the exchange with what was
    // read so far.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::optional<pid_t> uapiServerPid(const std::string& interfaceName) {
  const int fd = connectTo(interfaceName);
  if (fd < 0) return std::nullopt;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // For a connected Unix socket the kernel reports the serving side's credentials. A pid of 0 or
  // less is treated as unknown.
  const bool ok = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0;
  ::close(fd);
  if (!ok || credentials.pid <= 0) return std::nullopt;
  return credentials.pid;
}

BackgroundProcess& startWireguardGo(NetnsPair& net, const std::string& netns,
                                    const std::string& interfaceName) {
  // Foreground mode keeps the daemon as the started child, so BackgroundProcess can stop it and
  // capture its output.
  return net.start(netns, {"wireguard-go", interfaceName}, {"WG_PROCESS_FOREGROUND=1"});
}

std::vector<PeerFigures> peerFigures(const NetnsPair& net, const std::string& netns,
                                     const std::string& interfaceName) {
  std::vector<PeerFigures> peers;
  // Exit codes are not examined: a failed `wg show` prints no parseable lines and so adds no
  // peers.
  auto handshakes = net.run(netns, {"wg", "show", interfaceName, "latest-handshakes"});
  auto transfer = net.run(netns, {"wg", "show", interfaceName, "transfer"});
  std::istringstream lines(handshakes.output);
  std::string key;
  std::uint64_t value = 0;
  while (lines >> key >> value) peers.push_back({key, value, 0, 0});
  std::istringstream transferLines(transfer.output);
  std::uint64_t rx = 0, tx = 0;
  // Lines are "key rx tx" and fill the matching peer. A key absent from latest-handshakes is
  // skipped.
  while (transferLines >> key >> rx >> tx) {
    for (auto& peer : peers) {
      if (peer.publicKey == key) {
        peer.rxBytes = rx;
        peer.txBytes = tx;
      }
    }
  }
  return peers;
}

CommandResult pingUntilReply(const NetnsPair& net, const std::string& netns,
                             const std::string& address, int attempts, int count) {
  CommandResult result;
  for (int i = 0; i < attempts; ++i) {
    // Each try sends one packet and waits up to 1 s for the reply, within a 3 s command limit.
    result = net.run(netns, {"ping", "-n", "-c", "1", "-W", "1", address},
                     std::chrono::milliseconds(3000));
    if (result.exitCode == 0) break;
  }
  // If no try got an answer, the last failed try is returned.
  if (result.exitCode != 0) return result;
  return net.run(netns,
                 {"ping", "-n", "-c", std::to_string(count), "-i", "0.2", "-W", "2", address},
                 std::chrono::milliseconds(10000));
}

std::vector<CapturedDatagram> readPcapUdp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  // A pcap file starts with a 24-byte global header.
  if (data.size() < 24) throw std::runtime_error("no pcap file: " + path);
  std::uint32_t magic;
  std::memcpy(&magic, bytes, 4);
  // The magic is read in host order. Its byte-reversed forms mean every header field must be
  // swapped.
  const bool swapped = magic == 0xd4c3b2a1u || magic == 0x4d3cb2a1u;
  if (!swapped && magic != 0xa1b2c3d4u && magic != 0xa1b23c4du)
    throw std::runtime_error("no pcap file: " + path);
  auto u32 = [swapped](const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return swapped ? __builtin_bswap32(v) : v;
  };
  const std::uint32_t linkType = u32(bytes + 20);
  std::vector<CapturedDatagram> out;
  std::size_t at = 24;
  // Each record has a 16-byte header whose captured length sits at offset 8.
  while (at + 16 <= data.size()) {
    const std::size_t captured = u32(bytes + at + 8);
    at += 16;
    // A record cut short by the end of the file ends the scan.
    if (captured > data.size() - at) break;
    const std::uint8_t* frame = bytes + at;
    // The offset advances before any filtering, so each skipped frame still moves on to the next
    // record.
    at += captured;
    std::size_t ip = 0;
    std::uint16_t protocol = 0;
    if (linkType == 1 && captured >= 14) {  // Ethernet
      ip = 14;
      protocol = be16(frame + 12);
    } else if (linkType == 113 && captured >= 16) {  // Linux cooked
      ip = 16;
      protocol = be16(frame + 14);
    } else if (linkType == 276 && captured >= 20) {  // Linux cooked v2
      ip = 20;
      protocol = be16(frame);
    } else {
      continue;
    }
    if (protocol != 0x0800 || captured < ip + 20) continue;
    const std::uint8_t* h = frame + ip;
    // The low nibble counts 32-bit words, so 0x45 gives 20 bytes.
    const std::size_t headerLength = std::size_t{h[0] & 0x0fu} * 4;
    // Only IPv4 (version 4) with protocol 17 (UDP) whose UDP header fits in the capture is kept.
    if ((h[0] >> 4) != 4 || h[9] != 17 || headerLength < 20 || captured < ip + headerLength + 8)
      continue;
    const std::uint8_t* udp = h + headerLength;
    const std::size_t udpLength = be16(udp + 4);
    // The UDP length includes its 8-byte header. A datagram captured shorter than that length is
    // skipped.
    if (udpLength < 8 || captured < ip + headerLength + udpLength) continue;
    CapturedDatagram d;
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", h[12], h[13], h[14], h[15]);
    d.source = text;
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", h[16], h[17], h[18], h[19]);
    d.destination = text;
    d.sourcePort = be16(udp);
    d.destinationPort = be16(udp + 2);
    d.payload.assign(udp + 8, udp + udpLength);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace harbrix::netns
