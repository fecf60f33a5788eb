// Root's hello to netextd while 16 connections of uid 65534 send it the
// largest requests it takes from them (in bytes and in values), as fast as it
// takes them, each reading its replies. Prints the median and the longest
// time from root's connect to the answer of its hello over the rounds (the
// goal: under 250 ms however many such peers), and how many of the flood's
// requests were answered meanwhile.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "netextd_fixture.h"
#include "netextd_flood.h"
#include "platform/service/netext_service.h"

using namespace harbrix::testing;
using harbrix::platform::NetextService;
using Steady = std::chrono::steady_clock;

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "netextd-flood: needs root (netextd, another uid)\n");
    return 1;
  }
  constexpr int kConnections = 16;
  constexpr int kRounds = 30;
  TempDir dir;
  NetextdProcess daemon(dir.path());
  if (!daemon.running()) {
    std::fprintf(stderr, "netextd-flood: netextd did not start\n");
    return 1;
  }
  const std::string frame =
      heavyRequestFrame(NetextService::kMaxRequestBytes, NetextService::kMaxRequestValues);
  Flood flood(daemon.socketPath(), 65534, kConnections, frame);
  if (!flood.waitReplies(4 * kConnections)) {
    std::fprintf(stderr, "netextd-flood: the flood did not get going\n");
    return 1;
  }
  std::vector<double> latencies;
  std::vector<std::uint64_t> between;
  for (int round = 0; round < kRounds; ++round) {
    // What the flood was answered meanwhile waits unread in its sockets.
    flood.pauseReading();
    const std::uint64_t before = flood.unreadReplies();
    const auto start = Steady::now();
    RawClient root(daemon.socketPath());
    if (!root.hello(kTestAppId)) {
      std::fprintf(stderr, "netextd-flood: root's hello was not answered\n");
      return 1;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    between.push_back(flood.unreadReplies() - before);
    flood.resumeReading();
    if (!flood.waitReplies(flood.replies() + kConnections)) break;
  }
  if (flood.ended() > 0) {
    std::fprintf(stderr, "netextd-flood: the daemon ended %d flooding connections\n",
                 flood.ended());
    return 1;
  }
  std::sort(latencies.begin(), latencies.end());
  std::sort(between.begin(), between.end());
  std::printf("root's hello beside %d connections of uid 65534 sending %zu-byte requests\n",
              kConnections, frame.size() - 4);
  std::printf("latency over %d rounds: median %.1f ms, longest %.1f ms (goal < 250 ms)\n", kRounds,
              latencies[latencies.size() / 2], latencies.back());
  std::printf("flood requests answered meanwhile: median %llu, most %llu\n",
              static_cast<unsigned long long>(between[between.size() / 2]),
              static_cast<unsigned long long>(between.back()));
  return 0;
}
