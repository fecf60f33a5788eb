// Two engines over the in-memory seams; A is given sets of many allowed IPs
// for a second peer while packets go from A to B. Prints the time per entry
// of a 1,000-entry and a 100,000-entry set (their ratio is near 1 when a set
// costs linear time, 100 when it costs quadratic time), the time of a get
// of the large table, and the longest wait of a packet sent during the large
// set against the longest wait while nothing is configured. The 100,000-entry
// set should finish in well under a second and packets keep crossing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel_bind.h"
#include "channel_tun.h"
#include "engine/config_text.h"
#include "engine/crypto.h"
#include "engine/device.h"
#include "shared/hex.h"

using namespace harbrix::engine;
using harbrix::hexEncode;
using Steady = std::chrono::steady_clock;

namespace {

struct Keys {
  SecretKey secret;
  Bytes32 pub;
  Keys() {
    generatePrivateKey(secret);
    pub = publicKeyOf(secret);
  }
};

std::vector<std::uint8_t> packetTo(std::uint8_t last) {
  std::vector<std::uint8_t> p(64, 0);
  p[0] = 0x45;
  p[3] = 64;
  p[8] = 64;
  p[9] = 17;
  const std::uint8_t src[4] = {10, 9, 0, 1}, dst[4] = {10, 9, 0, last};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  return p;
}

// `count` distinct host prefixes, a quarter of them IPv6, for one peer.
std::string setText(const std::string& peerHex, int count) {
  std::string text = "public_key=" + peerHex + "\nreplace_allowed_ips=true\n";
  text.reserve(text.size() + 48 * static_cast<std::size_t>(count));
  char line[80];
  for (int k = 0; k < count; ++k) {
    if (k % 4 == 3)
      std::snprintf(line, sizeof line, "allowed_ip=fd00:%x:%x::%x/128\n", k >> 16, (k >> 8) & 255,
                    k & 255);
    else
      std::snprintf(line, sizeof line, "allowed_ip=10.%d.%d.%d/32\n", 100 + (k >> 16),
                    (k >> 8) & 255, k & 255);
    text += line;
  }
  return text;
}

// The time of the first touch of fresh memory, per 4 KiB page: on some
// virtual machines it dominates the large set, whose table, parsed text and
// request are all new memory.
double pageTouchMicros() {
  constexpr std::size_t kBytes = 16u << 20;
  const auto start = Steady::now();
  auto memory = std::make_unique<char[]>(kBytes);  // value-initialised: every page touched
  const auto took = Steady::now() - start;
  return std::chrono::duration<double, std::micro>(took).count() / (kBytes / 4096) +
         memory[kBytes - 1];
}

double secondsOf(Steady::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  auto clock = std::make_shared<ManualClock>();
  auto net = ChannelNetwork::create();
  auto tunA = TunLink::create(), tunB = TunLink::create();
  Keys keyA, keyB, other;
  Device a(tunA->makeTun(), net->makeBind(*Endpoint::parse("192.0.2.1:51820")), clock);
  Device b(tunB->makeTun(), net->makeBind(*Endpoint::parse("192.0.2.2:51821")), clock);
  if (a.ipcSet("private_key=" + hexEncode(keyA.secret.span()) + "\nlisten_port=51820\npublic_key=" +
               hexEncode(keyB.pub) + "\nendpoint=192.0.2.2:51821\nallowed_ip=10.9.0.2/32\n") != 0 ||
      b.ipcSet("private_key=" + hexEncode(keyB.secret.span()) + "\nlisten_port=51821\npublic_key=" +
               hexEncode(keyA.pub) + "\nallowed_ip=10.9.0.1/32\n") != 0 ||
      a.up() != 0 || b.up() != 0) {
    std::fprintf(stderr, "allowed-ips: the engines did not start\n");
    return 1;
  }

  // One packet at a time from A to B; the longest wait is recorded.
  std::atomic<bool> stop{false};
  std::atomic<long long> longestNs{0};
  std::atomic<long> delivered{0}, lost{0};
  auto send = [&] {
    while (!stop.load()) {
      const auto start = Steady::now();
      tunA->inject(packetTo(2));
      if (!tunB->takeWritten(std::chrono::milliseconds(5000))) {
        ++lost;
        continue;
      }
      ++delivered;
      const long long ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - start).count();
      long long seen = longestNs.load();
      while (ns > seen && !longestNs.compare_exchange_weak(seen, ns)) {
      }
    }
  };
  // The handshake first.
  if (!(tunA->inject(packetTo(2)), tunB->takeWritten(std::chrono::milliseconds(5000)))) {
    std::fprintf(stderr, "allowed-ips: no packet crossed the tunnel\n");
    return 1;
  }

  const std::string otherHex = hexEncode(other.pub);
  auto timedSet = [&](int count) {
    const std::string text = setText(otherHex, count);
    const auto start = Steady::now();
    const int rc = a.ipcSet(text);
    const auto took = Steady::now() - start;
    if (rc != 0) {
      std::fprintf(stderr, "allowed-ips: the set of %d entries failed: %d\n", count, rc);
      std::exit(1);
    }
    return took;
  };

  // Idle: packets only.
  std::thread sender(send);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  sender.join();
  const double idleLongest = longestNs.load() / 1e6;

  // Smaller sets are repeated so that their time is measurable.
  constexpr int kSmall = 1000, kLarge = 100000, kSmallRounds = 20;
  Steady::duration small{};
  for (int k = 0; k < kSmallRounds; ++k) small += timedSet(kSmall);
  small /= kSmallRounds;

  stop = false;
  longestNs = 0;
  delivered = 0;
  sender = std::thread(send);
  const auto large = timedSet(kLarge);
  stop = true;
  sender.join();
  const double busyLongest = longestNs.load() / 1e6;
  const long duringLarge = delivered.load();

  const auto getStart = Steady::now();
  const harbrix::Secret text = a.ipcGet();
  const auto get = Steady::now() - getStart;
  const auto lines = std::count(text.view().begin(), text.view().end(), '\n');

  const double perSmall = secondsOf(small) / kSmall * 1e9,
               perLarge = secondsOf(large) / kLarge * 1e9;
  std::printf("set of %6d allowed IPs: %9.3f ms  (%.0f ns per entry)\n", kSmall,
              secondsOf(small) * 1e3, perSmall);
  std::printf("set of %6d allowed IPs: %9.3f ms  (%.0f ns per entry)\n", kLarge,
              secondsOf(large) * 1e3, perLarge);
  std::printf("get of the large table:    %9.3f ms  (%ld lines)\n", secondsOf(get) * 1e3,
              static_cast<long>(lines));
  std::printf(
      "longest packet wait: idle %.3f ms, during the large set %.3f ms "
      "(%ld packets crossed meanwhile, %ld lost)\n",
      idleLongest, busyLongest, duringLarge, lost.load());
  std::printf("first touch of fresh memory: %.2f us per 4 KiB page\n", pageTouchMicros());
  std::printf("ratio per-entry cost 100,000/1,000: %.2f\n", perLarge / perSmall);
  return 0;
}
