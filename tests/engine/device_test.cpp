#include "engine/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/crypto.h"
#include "engine_pair.h"

namespace harbrix::engine {
namespace {

using namespace std::chrono_literals;
using testing::EnginePair;
using testing::getValue;
using testing::ipv4Packet;
using testing::runtimeText;

// Everything the in-memory network carried, in order.
struct Wire {
  // Shared with the tap, which the network may still run after the test's
  // Wire is gone (the devices outlive it).
  struct Log {
    std::mutex mutex;
    std::vector<ChannelNetwork::Datagram> all;
    std::function<bool(const ChannelNetwork::Datagram&)> drop;
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::mutex& mutex = log->mutex;
  std::vector<ChannelNetwork::Datagram>& all = log->all;
  std::function<bool(const ChannelNetwork::Datagram&)>& drop = log->drop;
  explicit Wire(ChannelNetwork& net) {
    net.setTap([log = log](const ChannelNetwork::Datagram& d) {
      std::lock_guard lock(log->mutex);
      log->all.push_back(d);
      return !(log->drop && log->drop(d));
    });
  }
  std::vector<ChannelNetwork::Datagram> from(const Endpoint& e) {
    std::lock_guard lock(mutex);
    std::vector<ChannelNetwork::Datagram> out;
    for (auto& d : all)
      if (d.from.address == e.address) out.push_back(d);
    return out;
  }
  // Datagrams from `e` of exactly `size` bytes whose u32 at `at` is in [lo, hi].
  std::size_t count(const Endpoint& e, std::size_t size, std::size_t at, std::uint32_t lo,
                    std::uint32_t hi, bool atLeast = false) {
    std::size_t n = 0;
    for (auto& d : from(e)) {
      if (atLeast ? d.bytes.size() < size : d.bytes.size() != size) continue;
      const auto v = loadLe32(d.bytes.data() + at);
      if (v >= lo && v <= hi) ++n;
    }
    return n;
  }
  std::size_t initiations(const Endpoint& e) { return count(e, 148, 0, 1, 1); }
  // One line per datagram (sender's last address byte, size, the three
  // header words): shown when an assertion about the exchange fails.
  std::string dump() {
    std::lock_guard lock(mutex);
    std::string out;
    char line[96];
    for (auto& d : all) {
      if (d.bytes.size() < 12) continue;
      std::snprintf(line, sizeof line, "\n%u %zu %u %08x %08x", d.from.address[3], d.bytes.size(),
                    loadLe32(d.bytes.data()), loadLe32(d.bytes.data() + 4),
                    loadLe32(d.bytes.data() + 8));
      out += line;
    }
    return out;
  }
  std::size_t keepalives(const Endpoint& e) { return count(e, 32, 0, 4, 4); }
};

TEST(Device, HandshakeDataAndRuntimeText) {
  EnginePair pair;
  ASSERT_EQ(pair.setA, 0) << pair.errorA;
  ASSERT_EQ(pair.setB, 0) << pair.errorB;
  ASSERT_EQ(pair.upA, 0);
  ASSERT_EQ(pair.upB, 0);
  Wire wire(*pair.net);
  for (std::size_t size : {0u, 1u, 100u, 1392u}) {
    auto packet = ipv4Packet(1, 2, size, 0x22);
    auto got = pair.aToB(packet);
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(*got, packet);
    auto back = ipv4Packet(2, 1, size, 0x11);
    got = pair.bToA(back);
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(*got, back);
  }
  EXPECT_EQ(wire.initiations(pair.addrA), 1u);
  EXPECT_EQ(wire.initiations(pair.addrB), 0u);
  // Padding: every transport datagram is 32 + a multiple of 16 (1420 = MTU).
  for (auto& d : wire.from(pair.addrA)) {
    if (d.bytes.size() != 148) {
      EXPECT_TRUE((d.bytes.size() - 32) % 16 == 0 || d.bytes.size() == 32 + 1420);
    }
  }

  const std::string getA = runtimeText(*pair.a);
  const std::string getB = runtimeText(*pair.b);
  EXPECT_EQ(getA.substr(0, 12), "private_key=");
  EXPECT_EQ(getValue(getA, "listen_port"), "51820");
  EXPECT_EQ(getValue(getA, "public_key"), pair.keyB.publicHex());
  EXPECT_EQ(getValue(getA, "preshared_key"), std::string(64, '0'));
  EXPECT_EQ(getValue(getA, "protocol_version"), "1");
  EXPECT_EQ(getValue(getA, "endpoint"), "192.0.2.2:51821");
  EXPECT_EQ(getValue(getB, "endpoint"), "192.0.2.1:51820");            // learned from the handshake
  EXPECT_EQ(getValue(getA, "last_handshake_time_sec"), "1767229200");  // the virtual wall clock
  EXPECT_EQ(getValue(getA, "allowed_ip"), "10.9.0.2/32");
  EXPECT_NE(getValue(getA, "tx_bytes"), "0");
  EXPECT_NE(getValue(getA, "rx_bytes"), "0");
  // Byte counters count whole UDP payloads, handshakes included.
  std::uint64_t sent = 0;
  for (auto& d : wire.from(pair.addrA)) sent += d.bytes.size();
  EXPECT_EQ(getValue(runtimeText(*pair.a), "tx_bytes"), std::to_string(sent));
  EXPECT_EQ(getValue(runtimeText(*pair.b), "rx_bytes"), std::to_string(sent));
  EXPECT_EQ(getA.substr(getA.size() - 8), "errno=0\n");
}

struct ObfuscationCase {
  const char* name;
  std::string keys;
  std::size_t s1, s2, s4;
  std::uint32_t h1lo, h1hi, h2lo, h2hi, h4lo, h4hi;
  std::size_t prelude;  // datagrams before each initiation
};

class DeviceObfuscation : public ::testing::TestWithParam<ObfuscationCase> {};

TEST_P(DeviceObfuscation, WireFormatAndDataBothWays) {
  const auto& c = GetParam();
  EnginePair pair(c.keys);
  ASSERT_EQ(pair.setA, 0) << pair.errorA;
  ASSERT_EQ(pair.setB, 0) << pair.errorB;
  Wire wire(*pair.net);
  for (int round = 0; round < 3; ++round) {
    auto packet = ipv4Packet(1, 2, 300 + round);
    auto got = pair.aToB(packet);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, packet);
    auto back = ipv4Packet(2, 1, 700 + round);
    got = pair.bToA(back);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, back);
  }
  auto fromA = wire.from(pair.addrA);
  ASSERT_GT(fromA.size(), c.prelude);
  // The prelude, then the initiation with its prefix and replaced type.
  const auto& init = fromA[c.prelude];
  ASSERT_EQ(init.bytes.size(), c.s1 + 148) << c.name;
  const auto type = loadLe32(init.bytes.data() + c.s1);
  EXPECT_TRUE(type >= c.h1lo && type <= c.h1hi) << type;
  EXPECT_EQ(wire.count(pair.addrB, c.s2 + 92, c.s2, c.h2lo, c.h2hi), 1u) << c.name;
  EXPECT_GE(wire.count(pair.addrA, c.s4 + 32, c.s4, c.h4lo, c.h4hi, true), 3u) << c.name;
  EXPECT_GE(wire.count(pair.addrB, c.s4 + 32, c.s4, c.h4lo, c.h4hi, true), 3u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DeviceObfuscation,
    ::testing::Values(
        ObfuscationCase{"none", "", 0, 0, 0, 1, 1, 2, 2, 4, 4, 0},
        ObfuscationCase{"all",
                        "jc=3\njmin=10\njmax=50\ns1=15\ns2=20\ns3=7\ns4=9\nh1=100-200\nh2=300\n"
                        "h3=400-410\nh4=1000-2000\ni1=<b 0xdeadbeef><r 8>\ni2=<t><rc 5><rd 3>\n"
                        "i3=\ni5=<b 0x00>\n",
                        15, 20, 9, 100, 200, 300, 300, 1000, 2000, 6},
        ObfuscationCase{"headers only", "h1=5\nh2=6\nh3=7\nh4=8\n", 0, 0, 0, 5, 5, 6, 6, 8, 8, 0},
        ObfuscationCase{"junk only", "jc=2\njmin=1\njmax=1\n", 0, 0, 0, 1, 1, 2, 2, 4, 4, 2},
        ObfuscationCase{"prefixes only", "s1=1\ns2=2\ns3=3\ns4=4\n", 1, 2, 4, 1, 1, 2, 2, 4, 4, 0}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST(Device, ObfuscationPreludeOrderOnTheWire) {
  EnginePair pair("jc=2\njmin=20\njmax=20\ni1=<b 0xdeadbeef>\ni2=<b 0xc0de><t>\ns1=3\nh1=77\n");
  ASSERT_EQ(pair.setA, 0) << pair.errorA;
  Wire wire(*pair.net);
  ASSERT_TRUE(pair.aToB(ipv4Packet(1, 2, 10)));
  auto fromA = wire.from(pair.addrA);
  ASSERT_GE(fromA.size(), 5u);
  EXPECT_EQ(fromA[0].bytes, (std::vector<std::uint8_t>{0xde, 0xad, 0xbe, 0xef}));
  ASSERT_EQ(fromA[1].bytes.size(), 6u);
  EXPECT_EQ(fromA[1].bytes[0], 0xc0);
  EXPECT_EQ(fromA[2].bytes.size(), 20u);
  EXPECT_EQ(fromA[3].bytes.size(), 20u);
  EXPECT_EQ(fromA[4].bytes.size(), 151u);
  EXPECT_EQ(loadLe32(fromA[4].bytes.data() + 3), 77u);
}

TEST(Device, ObfuscationPreludeBeforeEveryRetry) {
  EnginePair pair("jc=1\njmin=20\njmax=20\ni1=<b 0xdeadbeef>\ns1=3\nh1=77\n");
  ASSERT_EQ(pair.setA, 0) << pair.errorA;
  Wire wire(*pair.net);
  ASSERT_EQ(pair.b->down(), 0);  // unanswered: A retries
  pair.tunA->inject(ipv4Packet(1, 2, 10));
  ASSERT_TRUE(pair.settle());
  ASSERT_EQ(wire.from(pair.addrA).size(), 3u);
  for (std::size_t sent = 2; sent <= 3; ++sent) {
    pair.clock->advance(5400ms);
    ASSERT_TRUE(pair.settle());
    ASSERT_EQ(wire.from(pair.addrA).size(), 3 * sent) << sent;
  }
  const auto fromA = wire.from(pair.addrA);
  for (std::size_t k = 0; k < fromA.size(); k += 3) {
    EXPECT_EQ(fromA[k].bytes.size(), 4u) << k;
    EXPECT_EQ(fromA[k + 1].bytes.size(), 20u) << k;
    EXPECT_EQ(fromA[k + 2].bytes.size(), 151u) << k;
  }
}

TEST(Device, MismatchedHeadersNeverHandshake) {
  // s1..s4/h1..h4 must match on both sides; B ignores A's initiations.
  EnginePair pair("", "h1=100\n", "");
  ASSERT_EQ(pair.setA, 0) << pair.errorA;
  Wire wire(*pair.net);
  pair.tunA->inject(ipv4Packet(1, 2, 10));
  ASSERT_TRUE(pair.settle());
  EXPECT_EQ(wire.count(pair.addrA, 148, 0, 100, 100), 1u);  // the initiation reached B
  EXPECT_TRUE(wire.from(pair.addrB).empty());
  EXPECT_FALSE(pair.tunB->takeWritten(0ms));
}

TEST(Device, RekeysUnderVirtualTime) {
  EnginePair pair;
  Wire wire(*pair.net);
  ASSERT_TRUE(pair.aToB(ipv4Packet(1, 2, 10)));
  ASSERT_TRUE(pair.bToA(ipv4Packet(2, 1, 10)));
  ASSERT_EQ(wire.initiations(pair.addrA), 1u);
  // Past REKEY_AFTER_TIME the initiator's next packet starts a handshake
  // and still goes out on the old keypair.
  // (B may start a handshake of its own at the same moment, its data timer
  // having run out too; the retransmit timers settle a collision.)
  pair.clock->advance(121s);
  ASSERT_TRUE(pair.aToB(ipv4Packet(1, 2, 20)));
  ASSERT_GE(wire.initiations(pair.addrA) + wire.initiations(pair.addrB), 2u) << wire.dump();
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(pair.aToBWithin(ipv4Packet(1, 2, 30), 30s)) << wire.dump();
    ASSERT_TRUE(pair.bToAWithin(ipv4Packet(2, 1, 30), 30s)) << wire.dump();
  }
  // Past REJECT_AFTER_TIME without traffic every key is unusable: a new
  // handshake carries the next packet.
  const auto before = wire.initiations(pair.addrA) + wire.initiations(pair.addrB);
  pair.clock->advance(200s);
  auto ok = pair.aToBWithin(ipv4Packet(1, 2, 40), 30s);
  if (ok) ok = pair.bToAWithin(ipv4Packet(2, 1, 40), 30s);
  ASSERT_TRUE(ok) << wire.dump();
  EXPECT_GT(wire.initiations(pair.addrA) + wire.initiations(pair.addrB), before);
}

TEST(Device, RetransmitsWithTimerKeysThenGivesUp) {
  EnginePair pair("", "rekey_timeout=2\nmax_handshake_attempts=3\n");
  ASSERT_EQ(pair.setA, 0) << pair.errorA;
  Wire wire(*pair.net);
  ASSERT_EQ(pair.b->down(), 0);  // nobody answers
  pair.tunA->inject(ipv4Packet(1, 2, 10));
  ASSERT_TRUE(pair.settle());
  ASSERT_EQ(wire.initiations(pair.addrA), 1u);
  // Each retry comes after rekey_timeout plus up to 334 ms of jitter.
  for (std::size_t sent = 2; sent <= 4; ++sent) {
    pair.clock->advance(1900ms);
    ASSERT_TRUE(pair.settle());
    EXPECT_EQ(wire.initiations(pair.addrA), sent - 1) << "too early";
    pair.clock->advance(450ms);
    ASSERT_TRUE(pair.settle());
    ASSERT_EQ(wire.initiations(pair.addrA), sent);
  }
  // Attempts used up: it gives up and drops the waiting packet.
  pair.clock->advance(3s);
  ASSERT_TRUE(pair.settle());
  pair.clock->advance(30s);
  ASSERT_TRUE(pair.settle());
  EXPECT_EQ(wire.initiations(pair.addrA), 4u);
  ASSERT_EQ(pair.b->up(), 0);
  pair.clock->advance(10s);
  auto fresh = ipv4Packet(1, 2, 99, 0x5a);
  auto got = pair.aToB(fresh);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, fresh);  // the dropped packet does not arrive first
}

TEST(Device, PassiveAndPersistentKeepalives) {
  EnginePair pair;
  Wire wire(*pair.net);
  ASSERT_TRUE(pair.aToB(ipv4Packet(1, 2, 10)));
  // B received data and sent nothing back: a keepalive after 10 s.
  pair.clock->advance(9s);
  ASSERT_TRUE(pair.settle());
  EXPECT_EQ(wire.keepalives(pair.addrB), 0u);
  pair.clock->advance(1100ms);
  ASSERT_TRUE(pair.settle());
  ASSERT_EQ(wire.keepalives(pair.addrB), 1u);
  // A keepalive never answers a keepalive.
  pair.clock->advance(11s);
  ASSERT_TRUE(pair.settle());
  EXPECT_EQ(wire.keepalives(pair.addrB), 1u);

  const auto before = wire.keepalives(pair.addrA);
  ASSERT_EQ(pair.a->ipcSet("public_key=" + pair.keyB.publicHex() +
                           "\npersistent_keepalive_interval=25\n"),
            0);
  ASSERT_TRUE(pair.settle());
  ASSERT_EQ(wire.keepalives(pair.addrA), before + 1);  // at once
  pair.clock->advance(25s);
  ASSERT_TRUE(pair.settle());
  ASSERT_EQ(wire.keepalives(pair.addrA), before + 2);
  pair.clock->advance(25s);
  ASSERT_TRUE(pair.settle());
  ASSERT_EQ(wire.keepalives(pair.addrA), before + 3);
  EXPECT_EQ(getValue(runtimeText(*pair.a), "persistent_keepalive_interval"), "25");
}

TEST(Device, KeepalivesOnAnAgingSessionStartAHandshake) {
  // Only persistent keepalives flow after the first packet: the keepalive
  // sent past REKEY_AFTER_TIME renews the session before REJECT_AFTER_TIME.
  EnginePair pair;
  Wire wire(*pair.net);
  ASSERT_TRUE(pair.aToB(ipv4Packet(1, 2, 10)));
  ASSERT_EQ(pair.a->ipcSet("public_key=" + pair.keyB.publicHex() +
                           "\npersistent_keepalive_interval=25\n"),
            0);
  for (int k = 0; k < 34; ++k) {  // up to 170 s
    pair.clock->advance(5s);
    ASSERT_TRUE(pair.settle());
  }
  EXPECT_GE(wire.initiations(pair.addrA), 2u) << wire.dump();
}

TEST(Device, DataWithoutAnswerStartsAHandshakeAfterKeepalivePlusRekeyTimeout) {
  struct Case {
    const char* keys;
    std::chrono::milliseconds quiet;  // KEEPALIVE + REKEY_TIMEOUT
  };
  for (const Case& c :
       {Case{"", 15000ms}, Case{"keepalive_timeout=4\nrekey_timeout=3\n", 7000ms}}) {
    EnginePair pair("", c.keys);
    ASSERT_EQ(pair.setA, 0) << pair.errorA;
    Wire wire(*pair.net);
    ASSERT_TRUE(pair.aToB(ipv4Packet(1, 2, 10)));
    ASSERT_TRUE(pair.bToA(ipv4Packet(2, 1, 10)));
    {
      std::lock_guard lock(wire.mutex);  // B falls silent
      wire.drop = [&](const ChannelNetwork::Datagram& d) {
        return d.from.address == pair.addrB.address;
      };
    }
    ASSERT_TRUE(pair.aToB(ipv4Packet(1, 2, 20)));
    pair.clock->advance(c.quiet - 100ms);
    ASSERT_TRUE(pair.settle());
    EXPECT_EQ(wire.initiations(pair.addrA), 1u) << c.keys << "too early";
    pair.clock->advance(450ms);  // past the jitter
    ASSERT_TRUE(pair.settle());
    EXPECT_EQ(wire.initiations(pair.addrA), 2u) << c.keys;
  }
}

TEST(Device, ReceivingOnASessionPast165SecondsRekeys) {
  EnginePair pair;
  Wire wire(*pair.net);
  ASSERT_TRUE(pair.aToB(ipv4Packet(1, 2, 10)));
  ASSERT_TRUE(pair.bToA(ipv4Packet(2, 1, 10)));
  pair.clock->advance(10500ms);  // A's passive keepalive goes out young
  ASSERT_TRUE(pair.settle());
  ASSERT_EQ(wire.keepalives(pair.addrA), 1u);
  pair.clock->advance(149500ms);  // 160 s: B's data does not yet start one
  ASSERT_TRUE(pair.bToA(ipv4Packet(2, 1, 30)));
  EXPECT_EQ(wire.initiations(pair.addrA), 1u);
  pair.clock->advance(6s);  // 166 s = REJECT - KEEPALIVE - REKEY_TIMEOUT + 1
  ASSERT_TRUE(pair.bToA(ipv4Packet(2, 1, 31)));
  EXPECT_EQ(wire.initiations(pair.addrA), 2u) << wire.dump();
}

TEST(Device, DropsReplaysAndForeignSources) {
  EnginePair pair;
  Wire wire(*pair.net);
  auto packet = ipv4Packet(1, 2, 64, 0x33);
  ASSERT_TRUE(pair.aToB(packet));
  // Replay every datagram A sent, later than the initiation flood limit:
  // nothing new comes out of B, and the old initiation gets no response.
  pair.clock->advance(1s);
  for (auto& d : wire.from(pair.addrA)) pair.net->inject(d.from, d.to, d.bytes);
  ASSERT_TRUE(pair.settle());
  EXPECT_FALSE(pair.tunB->takeWritten(0ms));
  EXPECT_EQ(wire.count(pair.addrB, 92, 0, 2, 2), 1u);
  // A packet whose inner source is not among A's allowed IPs on B.
  pair.tunA->inject(ipv4Packet(77, 2, 64));
  ASSERT_TRUE(pair.settle());
  EXPECT_FALSE(pair.tunB->takeWritten(0ms));
  // A forged transport datagram.
  auto forged = wire.from(pair.addrA).back().bytes;
  forged[20] ^= 1;
  storeLe64(forged.data() + 8, 1000);
  pair.net->inject(pair.addrA, pair.addrB, forged);
  ASSERT_TRUE(pair.settle());
  EXPECT_FALSE(pair.tunB->takeWritten(0ms));
  ASSERT_TRUE(pair.aToB(packet));  // while the real one still passes
}

TEST(Device, EndpointFollowsAuthenticatedPackets) {
  EnginePair pair;
  ASSERT_TRUE(pair.aToB(ipv4Packet(1, 2, 10)));
  // A moves to another port; B answers the new one after A's next packet.
  ASSERT_EQ(pair.a->ipcSet("listen_port=51830\n"), 0);
  EXPECT_EQ(getValue(runtimeText(*pair.a), "listen_port"), "51830");
  ASSERT_TRUE(pair.aToB(ipv4Packet(1, 2, 11)));
  EXPECT_EQ(getValue(runtimeText(*pair.b), "endpoint"), "192.0.2.1:51830");
  ASSERT_TRUE(pair.bToA(ipv4Packet(2, 1, 12)));
  // A forged datagram from elsewhere does not move it.
  pair.net->inject(*Endpoint::parse("198.51.100.9:4444"), pair.addrB,
                   std::vector<std::uint8_t>(64, 4));
  ASSERT_TRUE(pair.settle());
  EXPECT_EQ(getValue(runtimeText(*pair.b), "endpoint"), "192.0.2.1:51830");
  // bindUpdate() keeps the port and the session.
  ASSERT_EQ(pair.a->bindUpdate(), 0);
  ASSERT_TRUE(pair.aToB(ipv4Packet(1, 2, 13)));
  ASSERT_TRUE(pair.bToA(ipv4Packet(2, 1, 14)));
}

TEST(Device, SetIsAllOrNothingAndExplainsRefusals) {
  EnginePair pair;
  const std::string before = runtimeText(*pair.a);
  struct Case {
    std::string text;
    int code;
    const char* says;
  };
  const std::string peer = "public_key=" + std::string(64, 'c') + "\nallowed_ip=10.1.0.0/16\n";
  const Case cases[] = {
      {"listen_port=1\n" + peer + "allowed_ip=nonsense\n", -EINVAL, "allowed_ip"},
      {peer + "header_protection_key=" + std::string(64, '1') + "\n", -EINVAL, "unknown peer key"},
      {"header_protection_key=" + std::string(64, '1') + "\n" + peer, -EOPNOTSUPP,
       "does not support"},
      {"random_trailers=1\n", -EOPNOTSUPP, "does not support"},
      {"content_padding_addition=8\n", -EOPNOTSUPP, "does not support"},
      {"h1=4\n" + peer, -EINVAL, "overlap"},
      {"s1=0\ns2=56\n", -EINVAL, "s1 and s2"},
      {"jc=3\njmin=100\njmax=50\n", -EINVAL, "jmin"},
      {peer + "protocol_version=2\n", -EPROTO, "protocol_version"},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(pair.a->ipcSet(c.text, &message), c.code) << c.text;
    EXPECT_NE(message.find(c.says), std::string::npos) << c.text << " -> " << message;
    EXPECT_EQ(runtimeText(*pair.a), before) << c.text;
  }
  // Obfuscation keys are checked against what is already set.
  ASSERT_EQ(pair.a->ipcSet("h1=100-200\n"), 0);
  EXPECT_EQ(pair.a->ipcSet("h2=150\n"), -EINVAL);
  ASSERT_EQ(pair.a->ipcSet("h2=201\n"), 0);
  // The firewall mark reaches the sockets, and get reports it.
  ASSERT_EQ(pair.a->ipcSet("fwmark=51820\n"), 0);
  EXPECT_EQ(pair.bindA->mark(), 51820u);
  EXPECT_EQ(getValue(runtimeText(*pair.a), "fwmark"), "51820");
  ASSERT_EQ(pair.a->ipcSet("fwmark=0\n"), 0);
  EXPECT_EQ(pair.bindA->mark(), 0u);
  EXPECT_EQ(getValue(runtimeText(*pair.a), "fwmark"), "");
  // A taken port is refused and the old one kept.
  auto squatter = pair.net->makeBind(pair.addrA);
  std::vector<ReceiveFunc> fns;
  std::uint16_t port = 0;
  ASSERT_EQ(squatter->open(51825, port, fns), 0);
  EXPECT_EQ(pair.a->ipcSet("listen_port=51825\n"), -EADDRINUSE);
  EXPECT_EQ(getValue(runtimeText(*pair.a), "listen_port"), "51820");
}

TEST(Device, PeersAreAddedUpdatedAndRemoved) {
  EnginePair pair;
  const std::string c(64, 'c');
  ASSERT_EQ(pair.a->ipcSet("public_key=" + c + "\nupdate_only=true\nallowed_ip=10.3.0.0/16\n"), 0);
  EXPECT_EQ(runtimeText(*pair.a).find(c), std::string::npos);  // update_only never creates
  ASSERT_EQ(
      pair.a->ipcSet("public_key=" + c + "\nallowed_ip=10.3.0.0/16\nallowed_ip=10.9.0.2/32\n"), 0);
  std::string text = runtimeText(*pair.a);
  EXPECT_NE(text.find("public_key=" + c), std::string::npos);
  // The newer owner of a prefix takes it: B keeps none.
  EXPECT_EQ(text.find("allowed_ip=10.9.0.2/32"), text.rfind("allowed_ip=10.9.0.2/32"));
  pair.tunA->inject(ipv4Packet(1, 2, 10));
  ASSERT_TRUE(pair.settle());
  EXPECT_FALSE(pair.tunB->takeWritten(0ms));
  ASSERT_EQ(
      pair.a->ipcSet("public_key=" + c + "\nremove=true\npublic_key=" + pair.keyB.publicHex() +
                     "\nreplace_allowed_ips=true\nallowed_ip=10.9.0.2/32\n"),
      0);
  text = runtimeText(*pair.a);
  EXPECT_EQ(text.find(c), std::string::npos);
  ASSERT_TRUE(pair.aToB(ipv4Packet(1, 2, 10)));
  ASSERT_EQ(pair.a->ipcSet("replace_peers=true\n"), 0);
  EXPECT_EQ(runtimeText(*pair.a).find("public_key="), std::string::npos);
}

TEST(Device, ControlCallsAndCloseFromAnotherThreadWhileTrafficFlows) {
  EnginePair pair;
  ASSERT_TRUE(pair.aToB(ipv4Packet(1, 2, 10)));
  ASSERT_TRUE(pair.bToA(ipv4Packet(2, 1, 10)));
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread control([&] {
    for (int k = 0; !stop; ++k) {
      EXPECT_NE(runtimeText(*pair.a).find("errno=0"), std::string::npos);
      EXPECT_EQ(pair.a->ipcSet("public_key=" + pair.keyB.publicHex() +
                               "\npersistent_keepalive_interval=" + (k % 2 ? "0" : "25") +
                               "\nallowed_ip=10.9.0.2/32\n"),
                0);
      if (k % 8 == 0) {
        EXPECT_EQ(pair.a->bindUpdate(), 0);
      }
      if (k % 16 == 0) {
        EXPECT_EQ(pair.a->ipcSet("h4=4\n"), 0);
      }
      rounds.fetch_add(1);
      rounds.notify_all();
    }
  });
  for (int k = 0; k < 300; ++k) {
    pair.tunA->inject(ipv4Packet(1, 2, 200));
    pair.tunB->inject(ipv4Packet(2, 1, 200));
    if (k % 50 == 0) pair.clock->advance(1s);
  }
  // The calls go on past the traffic: two rebinds and a changed header.
  for (int seen = rounds.load(); seen < 17; seen = rounds.load()) rounds.wait(seen);
  stop = true;
  control.join();
  ASSERT_TRUE(pair.settle());
  while (pair.tunB->takeWritten(0ms)) {
  }
  // Still carries traffic after all that; then stops while traffic flows.
  ASSERT_TRUE(pair.aToBWithin(ipv4Packet(1, 2, 11), 30s));
  std::thread closer([&] { pair.a->close(); });
  for (int k = 0; k < 100; ++k) {
    pair.tunA->inject(ipv4Packet(1, 2, 200));
    pair.tunB->inject(ipv4Packet(2, 1, 200));
  }
  closer.join();
  EXPECT_TRUE(pair.tunA->closed());
  EXPECT_EQ(runtimeText(*pair.a), "errno=-19\n");
}

// A Tun whose read() is slow to notice close(): it returns only when the
// test lets it, so a close() is caught in the middle of joining threads.
class SlowTun final : public Tun {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool readerIn = false;  // the TUN reader waits in read()
    bool closing = false;   // the device closed the Tun: close() is under way
    bool open = false;      // read() may return
    bool readerLeft = false;
  };
  explicit SlowTun(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  int read(std::span<const std::span<std::uint8_t>>, std::span<std::size_t>, std::size_t) override {
    std::unique_lock lock(gate_->mutex);
    gate_->readerIn = true;
    gate_->cv.notify_all();
    gate_->cv.wait(lock, [&] { return gate_->open; });
    gate_->readerLeft = true;
    return -EBADF;
  }
  int write(std::span<const std::span<std::uint8_t>>, std::size_t) override { return -EBADF; }
  int mtu() const override { return 1420; }
  std::size_t batchSize() const override { return 1; }
  void close() override {
    std::lock_guard lock(gate_->mutex);
    gate_->closing = true;
    gate_->cv.notify_all();
  }

 private:
  std::shared_ptr<Gate> gate_;
};

TEST(Device, ASecondCloseReturnsOnlyOnceTheThreadsAreJoined) {
  auto gate = std::make_shared<SlowTun::Gate>();
  auto net = ChannelNetwork::create();
  auto device = std::make_unique<Device>(std::make_unique<SlowTun>(gate),
                                         net->makeBind(*Endpoint::parse("192.0.2.9:1")),
                                         std::make_shared<ManualClock>());
  {
    std::unique_lock lock(gate->mutex);
    gate->cv.wait(lock, [&] { return gate->readerIn; });
  }
  std::thread first([&] { device->close(); });
  {
    // From here the first close() joins the TUN reader, which the gate holds.
    std::unique_lock lock(gate->mutex);
    gate->cv.wait(lock, [&] { return gate->closing; });
  }
  std::atomic<bool> secondCalling{false};
  bool readerLeftFirst = false;
  std::thread second([&] {
    secondCalling = true;
    secondCalling.notify_all();
    device->close();
    std::lock_guard lock(gate->mutex);
    readerLeftFirst = gate->readerLeft;
  });
  secondCalling.wait(false);
  {
    std::lock_guard lock(gate->mutex);
    EXPECT_FALSE(gate->readerLeft);
    gate->open = true;
  }
  gate->cv.notify_all();
  first.join();
  second.join();
  EXPECT_TRUE(readerLeftFirst);  // the second close() waited for the reader
}

// Holds the first datagram the predicate picks inside the sending thread
// (the tap runs there) until released.
struct HeldSend {
  std::mutex mutex;
  std::condition_variable cv;
  std::function<bool(const ChannelNetwork::Datagram&)> pick;
  bool held = false, released = false;
  void install(ChannelNetwork& net) {
    net.setTap([this](const ChannelNetwork::Datagram& d) {
      std::unique_lock lock(mutex);
      if (held || !pick || !pick(d)) return true;
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return true;
    });
  }
  void waitHeld() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return held; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

TEST(Device, WaitIdleHoldsWhileAnyThreadStillWorks) {
  // Each case holds one send in a different engine thread; the device is not
  // idle while it is held, and is once it went out.
  struct Case {
    const char* thread;
    std::size_t size;  // of the datagram held
    bool fromA;
    bool sessionFirst;
    std::chrono::milliseconds advance;  // after the packet, to wake a timer
  };
  const Case cases[] = {
      {"TUN reader (initiation)", 148, true, false, 0ms},
      {"handshake worker (response)", 92, false, false, 0ms},
      {"sender (data)", 32 + 48, true, true, 0ms},
      {"timer (keepalive)", 32, false, true, 10500ms},
  };
  for (const auto& c : cases) {
    EnginePair pair;
    if (c.sessionFirst) {
      ASSERT_TRUE(pair.aToB(ipv4Packet(1, 2, 10))) << c.thread;
    }
    HeldSend hold;
    const Endpoint from = c.fromA ? pair.addrA : pair.addrB;
    hold.pick = [&](const ChannelNetwork::Datagram& d) {
      return d.from.address == from.address && d.bytes.size() == c.size;
    };
    hold.install(*pair.net);
    pair.tunA->inject(ipv4Packet(1, 2, 20));
    pair.clock->advance(c.advance);
    hold.waitHeld();
    Device& holder = c.fromA ? *pair.a : *pair.b;
    EXPECT_FALSE(holder.waitIdle(20ms)) << c.thread;
    hold.release();
    EXPECT_TRUE(holder.waitIdle(60s)) << c.thread;
    ASSERT_TRUE(pair.settle()) << c.thread;
    EXPECT_EQ(pair.tunB->takeWritten(0ms), ipv4Packet(1, 2, 20)) << c.thread;
    pair.net->setTap(nullptr);
  }
}

TEST(Device, DownForgetsSessionsAndCloseIsFinal) {
  EnginePair pair;
  Wire wire(*pair.net);
  ASSERT_TRUE(pair.aToB(ipv4Packet(1, 2, 10)));
  ASSERT_EQ(pair.a->down(), 0);
  ASSERT_EQ(pair.a->up(), 0);
  pair.clock->advance(1s);  // B takes one initiation per peer per 20 ms
  ASSERT_TRUE(pair.aToB(ipv4Packet(1, 2, 10)));
  EXPECT_EQ(wire.initiations(pair.addrA), 2u);
  pair.a->close();
  pair.a->close();
  EXPECT_EQ(pair.a->ipcSet("listen_port=1\n"), -ENODEV);
  EXPECT_EQ(pair.a->up(), -ENODEV);
  EXPECT_EQ(runtimeText(*pair.a), "errno=-19\n");
  EXPECT_TRUE(pair.tunA->closed());
}

}  // namespace
}  // namespace harbrix::engine

namespace harbrix::engine {
namespace {

// Floods B's handshake queue with initiation-shaped junk so that B counts
// itself under load (the load state lasts 1 s of the frozen virtual clock).
void overload(EnginePair& pair) {
  std::vector<std::uint8_t> junk(148, 0x5c);
  storeLe32(junk.data(), 1);
  const Endpoint flooder = *Endpoint::parse("198.51.100.1:999");
  // One burst: B's receiver queues it faster than mac1 checks drain it.
  pair.net->inject(flooder, pair.addrB, junk, 4000);
  ASSERT_TRUE(pair.settle());  // the queue drained
}

TEST(DeviceUnderLoad, AnswersWithACookieThenAcceptsTheRetryCarryingIt) {
  EnginePair pair;
  Wire wire(*pair.net);
  overload(pair);
  pair.tunA->inject(ipv4Packet(1, 2, 10));
  ASSERT_TRUE(pair.settle());
  ASSERT_EQ(wire.count(pair.addrB, 64, 0, 3, 3), 1u) << wire.dump();
  EXPECT_FALSE(pair.tunB->takeWritten(0ms));
  // The retry (5 s + jitter later) carries mac2 made from the cookie and
  // gets through while B is still under load: no second cookie reply.
  pair.clock->advance(4900ms);
  overload(pair);  // under load until 5.9 s
  pair.clock->advance(500ms);
  ASSERT_TRUE(pair.settle());
  auto got = pair.tunB->takeWritten(0ms);
  ASSERT_TRUE(got) << wire.dump();
  EXPECT_EQ(*got, ipv4Packet(1, 2, 10));
  EXPECT_EQ(wire.count(pair.addrB, 64, 0, 3, 3), 1u);
  EXPECT_EQ(wire.initiations(pair.addrA), 2u);
}

// A cookie reply as `from` (whose public key encrypts it) would send it in
// answer to `msg`, a handshake message we captured on the wire.
std::vector<std::uint8_t> cookieReplyTo(const Bytes32& from, const std::vector<std::uint8_t>& msg,
                                        std::size_t senderAt) {
  std::vector<std::uint8_t> reply(64, 0);
  storeLe32(reply.data(), 3);
  std::memcpy(reply.data() + 4, msg.data() + senderAt, 4);
  randomBytes({reply.data() + 8, 24});
  const std::uint8_t label[] = {'c', 'o', 'o', 'k', 'i', 'e', '-', '-'};
  const Bytes32 key = hash({label, from});
  Mac16 cookie;
  randomBytes(cookie);
  xseal(reply.data() + 32, key, std::span<const std::uint8_t, 24>(reply.data() + 8, 24), cookie,
        std::span<const std::uint8_t>(msg.data() + msg.size() - 32, 16));
  return reply;
}

bool mac2Empty(const std::vector<std::uint8_t>& msg) {
  return isZero({msg.data() + msg.size() - 16, 16});
}

std::vector<std::vector<std::uint8_t>> ofSize(Wire& wire, const Endpoint& from, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> out;
  for (auto& d : wire.from(from))
    if (d.bytes.size() == size) out.push_back(d.bytes);
  return out;
}

TEST(DeviceCookies, TakenForOurInitiationWhileFreshOnly) {
  EnginePair pair("", "max_handshake_attempts=40\n");
  ASSERT_EQ(pair.setA, 0) << pair.errorA;
  Wire wire(*pair.net);
  ASSERT_EQ(pair.b->down(), 0);  // A's initiations go unanswered
  pair.tunA->inject(ipv4Packet(1, 2, 10));
  ASSERT_TRUE(pair.settle());
  ASSERT_EQ(wire.initiations(pair.addrA), 1u);
  const auto first = ofSize(wire, pair.addrA, 148).at(0);
  EXPECT_TRUE(mac2Empty(first));
  pair.net->inject(pair.addrB, pair.addrA, cookieReplyTo(pair.keyB.pub, first, 4));
  ASSERT_TRUE(pair.settle());
  // Every retry (about 5.2 s apart) carries mac2 until the cookie is 120 s old.
  std::chrono::milliseconds elapsed{0};
  for (std::size_t sent = 2; elapsed < 130s; ++sent) {
    pair.clock->advance(5400ms);
    elapsed += 5400ms;
    ASSERT_TRUE(pair.settle());
    ASSERT_EQ(wire.initiations(pair.addrA), sent);
    EXPECT_EQ(mac2Empty(ofSize(wire, pair.addrA, 148).back()), elapsed >= 120s) << elapsed.count();
  }
}

TEST(DeviceCookies, AReplyToOurResponseIsIgnored) {
  EnginePair pair;
  Wire wire(*pair.net);
  ASSERT_TRUE(pair.aToB(ipv4Packet(1, 2, 10)));
  const auto responses = ofSize(wire, pair.addrB, 92);
  ASSERT_EQ(responses.size(), 1u);
  pair.net->inject(pair.addrA, pair.addrB, cookieReplyTo(pair.keyA.pub, responses[0], 4));
  ASSERT_TRUE(pair.settle());
  // A starts over; B's answer to the new initiation has no mac2.
  ASSERT_EQ(pair.a->down(), 0);
  ASSERT_EQ(pair.a->up(), 0);
  pair.clock->advance(1s);
  ASSERT_TRUE(pair.aToB(ipv4Packet(1, 2, 11)));
  const auto again = ofSize(wire, pair.addrB, 92);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(mac2Empty(again[1]));
}

TEST(DeviceUnderLoad, DisabledCookiesAnswerWithoutOne) {
  EnginePair pair("", "", "disable_cookies=1\n");
  ASSERT_EQ(pair.setB, 0) << pair.errorB;
  Wire wire(*pair.net);
  overload(pair);
  ASSERT_TRUE(pair.aToB(ipv4Packet(1, 2, 10)));
  EXPECT_EQ(wire.count(pair.addrB, 64, 0, 3, 3), 0u);
}

}  // namespace
}  // namespace harbrix::engine
