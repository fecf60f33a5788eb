// Two harbrix-engine daemons with every obfuscation key set, in two network
// namespaces joined by a veth pair; tcpdump on the veth shows that the
// special packets, the junk datagrams, the prefixes and the replaced header
// values are really on the wire (and plain WireGuard headers are not).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "event_wait.h"
#include "netns_pair.h"
#include "shared/unique_fd.h"
#include "wireguard_peer.h"

#ifndef HARBRIX_ENGINE_PATH
#define HARBRIX_ENGINE_PATH ""
#endif

namespace harbrix::engine {
namespace {

using namespace std::chrono_literals;
using netns::CapturedDatagram;
using netns::NetnsPair;

// Waits until `done()` holds, checking again each time `path` is written
// to; false when `limit` (a guard against a hang) passed first.
template <typename Done>
bool untilWritten(const std::string& path, Done done, std::chrono::milliseconds limit) {
  const UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch || ::inotify_add_watch(watch.get(), path.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0)
    return done();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool held = done();
  while (!held) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{watch.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char events[4096];
    while (::read(watch.get(), events, sizeof events) > 0) {
    }
    held = done();
  }
  return held;
}

constexpr const char* kEngine = HARBRIX_ENGINE_PATH;

// The obfuscation settings of both sides, and what each means on the wire.
constexpr unsigned kJc = 3, kJmin = 40, kJmax = 70;
constexpr std::size_t kS1 = 15, kS2 = 24, kS4 = 9;  // s3 = 31 and h3 are set too
struct Range {
  std::uint32_t low, high;
  bool holds(std::uint32_t v) const { return v >= low && v <= high; }
};
constexpr Range kH1{1000000, 1999999}, kH2{2222222, 2222222}, kH4{4000000, 4999999};
const char* const kObfuscation =
    "set=1\n"
    "jc=3\njmin=40\njmax=70\n"
    "s1=15\ns2=24\ns3=31\ns4=9\n"
    "h1=1000000-1999999\nh2=2222222\nh3=3000000-3999999\nh4=4000000-4999999\n"
    "i1=<b 0xdeadbeefcafe><r 10><t>\n"
    "i2=<rc 8><rd 4>\n"
    "i3=<b 0x0102030405060708090a>\n"
    "i4=<r 33>\n"
    "i5=<t><b 0xffee>\n"
    "\n";

std::uint32_t u32le(const std::vector<std::uint8_t>& p, std::size_t at) {
  std::uint32_t v = 0;
  if (at + 4 <= p.size()) std::memcpy(&v, p.data() + at, 4);  // little-endian host
  return v;
}

std::uint32_t u32be(const std::vector<std::uint8_t>& p, std::size_t at) {
  return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 |
         std::uint32_t{p[at + 2]} << 8 | p[at + 3];
}

bool nearNow(std::uint32_t unixSeconds) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  return std::abs(now - static_cast<std::int64_t>(unixSeconds)) < 120;
}

// "size:first-4-bytes-hex ..." of the first datagrams, for failure messages.
std::string describe(const std::vector<CapturedDatagram>& datagrams) {
  std::string text;
  for (std::size_t i = 0; i < datagrams.size() && i < 16; ++i) {
    char word[32];
    const auto& p = datagrams[i].payload;
    std::snprintf(word, sizeof word, "%zu:%02x%02x%02x%02x ", p.size(), p.size() > 0 ? p[0] : 0,
                  p.size() > 1 ? p[1] : 0, p.size() > 2 ? p[2] : 0, p.size() > 3 ? p[3] : 0);
    text += word;
  }
  return text;
}

// What the initiator must send before its first initiation, in order.
void expectSpecialPacketsJunkAndInitiation(const std::vector<CapturedDatagram>& fromInitiator) {
  SCOPED_TRACE("datagrams from the initiator: " + describe(fromInitiator));
  ASSERT_GE(fromInitiator.size(), 5 + kJc + 1u);
  const auto& i1 = fromInitiator[0].payload;
  ASSERT_EQ(i1.size(), 6 + 10 + 4u) << "i1";
  EXPECT_TRUE(std::equal(i1.begin(), i1.begin() + 6,
                         std::vector<std::uint8_t>{0xde, 0xad, 0xbe, 0xef, 0xca, 0xfe}.begin()));
  EXPECT_TRUE(nearNow(u32be(i1, 16))) << "i1's <t>";

  const auto& i2 = fromInitiator[1].payload;
  ASSERT_EQ(i2.size(), 12u) << "i2";
  EXPECT_TRUE(
      std::all_of(i2.begin(), i2.begin() + 8, [](std::uint8_t c) { return std::isalpha(c) != 0; }));
  EXPECT_TRUE(
      std::all_of(i2.begin() + 8, i2.end(), [](std::uint8_t c) { return std::isdigit(c) != 0; }));

  EXPECT_EQ(fromInitiator[2].payload, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}))
      << "i3";
  EXPECT_EQ(fromInitiator[3].payload.size(), 33u) << "i4";
  const auto& i5 = fromInitiator[4].payload;
  ASSERT_EQ(i5.size(), 6u) << "i5";
  EXPECT_TRUE(nearNow(u32be(i5, 0))) << "i5's <t>";
  EXPECT_EQ(i5[4], 0xff);
  EXPECT_EQ(i5[5], 0xee);

  for (std::size_t j = 0; j < kJc; ++j) {
    const auto size = fromInitiator[5 + j].payload.size();
    EXPECT_GE(size, kJmin) << "junk datagram " << j;
    EXPECT_LE(size, kJmax) << "junk datagram " << j;
  }
  const auto& initiation = fromInitiator[5 + kJc].payload;
  ASSERT_EQ(initiation.size(), kS1 + 148) << "initiation with its s1 prefix";
  EXPECT_TRUE(kH1.holds(u32le(initiation, kS1))) << u32le(initiation, kS1);
}

TEST(EngineObfuscationNetns, EveryKeyIsVisibleOnTheWire) {
  if (auto why = netns::netnsSkipReason({"wg", "ping", "tcpdump"})) GTEST_SKIP() << *why;
  if (std::string(kEngine).empty() || ::access(kEngine, X_OK) != 0)
    GTEST_SKIP() << "harbrix-engine was not built";

  NetnsPair net("obf");
  const std::string left = netns::uniqueName("hxo"), right = netns::uniqueName("hxo");
  auto leftKeys = netns::generateKeyPair(net, "left");
  auto rightKeys = netns::generateKeyPair(net, "right");
  const auto [psk, pskFile] = netns::generatePresharedKey(net, "shared");

  auto& leftDaemon = net.start(net.left(), {kEngine, "-f", left});
  auto& rightDaemon = net.start(net.right(), {kEngine, "-f", right});
  ASSERT_TRUE(netns::waitForUapiSocket(left, 5s)) << leftDaemon.output();
  ASSERT_TRUE(netns::waitForUapiSocket(right, 5s)) << rightDaemon.output();

  // A veth carries the engine's UDP GSO sends as one super-datagram each,
  // and tcpdump would see them so. Datagrams must be seen as a real wire
  // carries them: make both veth ends segment before sending.
  for (const auto& [ns, veth] :
       {std::pair{net.left(), net.leftVeth()}, std::pair{net.right(), net.rightVeth()}}) {
    auto r = net.run(ns, {"ip", "link", "set", "dev", veth, "gso_max_segs", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }

  const std::string pcap = net.tempDir() + "/wire.pcap";
  auto& capture = net.start(net.right(), {"tcpdump", "-i", net.rightVeth(), "-U", "-n", "-s", "0",
                                          "-w", pcap, "udp", "port", "51820"});
  ASSERT_TRUE(netns::waitForOutput(capture, "listening on")) << capture.output();

  for (const auto& name : {left, right}) {
    EXPECT_EQ(netns::uapiExchange(name, kObfuscation).value_or("no answer"), "errno=0\n\n") << name;
  }
  struct Side {
    std::string ns, name, tunnel, peerTunnel, peerVeth;
    netns::KeyPair* keys;
    netns::KeyPair* peerKeys;
    bool initiates;
  };
  const Side sides[] = {
      {net.left(), left, "10.202.0.1", "10.202.0.2", NetnsPair::rightAddress, &leftKeys, &rightKeys,
       true},
      {net.right(), right, "10.202.0.2", "10.202.0.1", NetnsPair::leftAddress, &rightKeys,
       &leftKeys, false},
  };
  for (const auto& s : sides) {
    std::vector<std::string> args = {"wg",
                                     "set",
                                     s.name,
                                     "private-key",
                                     s.keys->privateKeyFile,
                                     "listen-port",
                                     "51820",
                                     "peer",
                                     s.peerKeys->publicKey,
                                     "preshared-key",
                                     pskFile,
                                     "allowed-ips",
                                     s.peerTunnel + "/32"};
    if (s.initiates) {
      args.push_back("endpoint");
      args.push_back(s.peerVeth + ":51820");
    }
    auto set = net.run(s.ns, args);
    ASSERT_EQ(set.exitCode, 0) << set.output;
    // The transport prefix comes out of the tunnel's MTU.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"ip", "addr", "add", s.tunnel + "/24", "dev", s.name},
          std::vector<std::string>{"ip", "link", "set", s.name, "mtu", std::to_string(1420 - kS4),
                                   "up"}}) {
      auto r = net.run(s.ns, command);
      ASSERT_EQ(r.exitCode, 0) << r.output;
    }
  }

  auto there = netns::pingUntilReply(net, net.left(), "10.202.0.2");
  EXPECT_EQ(there.exitCode, 0) << there.output;
  auto back = netns::pingUntilReply(net, net.right(), "10.202.0.1", 3);
  EXPECT_EQ(back.exitCode, 0) << back.output;
  for (const auto& s : sides) {
    auto figures = netns::peerFigures(net, s.ns, s.name);
    ASSERT_EQ(figures.size(), 1u);
    EXPECT_GT(figures[0].latestHandshake, 0u) << s.name;
  }
  auto isResponse = [](const CapturedDatagram& d) {
    return d.payload.size() == kS2 + 92 && kH2.holds(u32le(d.payload, kS2));
  };
  auto isTransport = [](const CapturedDatagram& d) {
    return d.payload.size() >= kS4 + 32 && (d.payload.size() - kS4 - 16) % 16 == 0 &&
           kH4.holds(u32le(d.payload, kS4));
  };
  std::vector<CapturedDatagram> fromLeft, fromRight;
  auto split = [&] {
    fromLeft.clear();
    fromRight.clear();
    for (const auto& d : netns::readPcapUdp(pcap))
      (d.source == NetnsPair::leftAddress ? fromLeft : fromRight).push_back(d);
  };
  // tcpdump writes each packet as it takes it (-U); it may lag behind the
  // wire on a busy machine. Pings both ways: at least six transport messages
  // in each direction.
  auto sixEachWay = [&] {
    split();
    return std::count_if(fromLeft.begin(), fromLeft.end(), isTransport) >= 6 &&
           std::count_if(fromRight.begin(), fromRight.end(), isTransport) >= 6;
  };
  EXPECT_TRUE(untilWritten(pcap, sixEachWay, 60s)) << "the capture lacks the pings' packets";
  capture.stop();
  leftDaemon.stop();
  rightDaemon.stop();

  split();
  for (const auto* side : {&fromLeft, &fromRight}) {
    for (const auto& d : *side) {
      // No plain WireGuard message type at the start of any datagram.
      const std::uint32_t type = u32le(d.payload, 0);
      EXPECT_FALSE(type >= 1 && type <= 4 && d.payload.size() >= 32)
          << "plain WireGuard header on the wire";
    }
  }
  expectSpecialPacketsJunkAndInitiation(fromLeft);

  EXPECT_TRUE(std::any_of(fromRight.begin(), fromRight.end(), isResponse))
      << "no response with s2 prefix and h2";
  EXPECT_GE(std::count_if(fromLeft.begin(), fromLeft.end(), isTransport), 6);
  EXPECT_GE(std::count_if(fromRight.begin(), fromRight.end(), isTransport), 6);
  // A cookie reply (s3, h3) needs a responder under load; none is expected here.

  const std::vector<std::string> keys = {leftKeys.privateKey, leftKeys.publicKey,
                                         rightKeys.privateKey, rightKeys.publicKey, psk};
  for (const auto* daemon : {&leftDaemon, &rightDaemon}) {
    const std::string output = daemon->output();
    EXPECT_EQ(output, "") << "harbrix-engine printed something in normal operation";
    for (const auto& key : keys) {
      EXPECT_EQ(output.find(key), std::string::npos) << "a configured key (base64) in the output";
      EXPECT_EQ(output.find(netns::keyToHex(key)), std::string::npos)
          << "a configured key (hex) in the output";
    }
  }
}

}  // namespace
}  // namespace harbrix::engine
