// Tunnel throughput of the product path beside harbrix-engine as root, in
// one topology and one run: a client namespace and a server namespace joined
// by a veth, a harbrix-engine peer in the server namespace (root, on its own
// device) and an iperf3 server behind it. Each round measures one TCP stream
// (iperf3, BENCH_SECONDS, 10) from the client namespace, first through the
// product path (netextd creates the TUN device and starts the harbrix-tunnel
// extension as its own account; the extension's engine runs on that device,
// a full tunnel), then through harbrix-engine as root on a device of its own
// with the same key, address and MTU; each first from the client to the
// server (upload), then back (download, iperf3 -R). BENCH_ROUNDS sets the
// rounds (3). Prints one line per figure for bench/tunnel-throughput/run:
//
//   product_bps <bits per second>             upload, once per round
//   product_download_bps <bits per second>    download, once per round
//   reference_bps <bits per second>           the same through harbrix-engine
//   reference_download_bps <bits per second>  as root
//   extension_buffers <receive> <send>        the extension's UDP socket
//                                             buffers in bytes, once

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tunnel_end_to_end.h"

namespace harbrix::e2e {
namespace {

using nlohmann::json;

int setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

class ProductPath : public TunnelEndToEnd {
 protected:
  // One TCP stream to the server's tunnel address (from it with
  // `download`); its received bits per second, 0 when iperf3 failed (its
  // output then goes to stderr).
  double stream(int seconds, bool download) {
    std::vector<std::string> argv = {
        "iperf3", "-c", kServerTunnelAddress, "-t", std::to_string(seconds), "-J"};
    if (download) argv.push_back("-R");
    const auto r = client(argv, std::chrono::seconds(seconds + 30));
    const json report = json::parse(r.output, nullptr, false);
    const auto bps = json::json_pointer("/end/sum_received/bits_per_second");
    if (r.exitCode != 0 || report.is_discarded() || !report.contains(bps)) {
      std::cerr << "iperf3: " << r.output << std::endl;
      return 0;
    }
    return report[bps].get<double>();
  }

  // The largest receive and send buffers of the UDP sockets in the client
  // namespace while only the extension's engine has any (`ss -uam`).
  std::pair<long, long> extensionBuffers() {
    const auto r = client({"ss", "-uanm"});
    long receive = 0;
    long send = 0;
    const std::regex skmem(R"(rb(\d+),t\d+,tb(\d+))");
    for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), skmem);
         it != std::sregex_iterator(); ++it) {
      receive = std::max(receive, std::stol((*it)[1]));
      send = std::max(send, std::stol((*it)[2]));
    }
    return {receive, send};
  }

  // harbrix-engine as root in the client namespace, as the product path's
  // client: its key, address, MTU (the daemon's 1420) and peer.
  netns::BackgroundProcess& startReference(const std::string& name) {
    auto& daemon = net->start(net->left(), {HARBRIX_ENGINE_PATH, "-f", name});
    EXPECT_TRUE(netns::waitForUapiSocket(name, 10s)) << daemon.output();
    const std::vector<std::vector<std::string>> commands = {
        {"wg", "set", name, "private-key", clientKeys.privateKeyFile, "peer", serverKeys.publicKey,
         "allowed-ips", "10.77.0.0/24", "endpoint",
         std::string(netns::NetnsPair::rightAddress) + ":" + std::to_string(kServerPort)},
        {"ip", "address", "add", std::string(kClientTunnelAddress) + "/24", "dev", name},
        {"ip", "link", "set", name, "up"}};
    for (const auto& command : commands) {
      const auto r = client(command);
      EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    return daemon;
  }
};

TEST_F(ProductPath, BesideHarbrixEngineAsRoot) {
  if (auto why = endToEndSkipReason({"iperf3", "ss"})) GTEST_SKIP() << *why;
  ServerOptions options;
  options.peer = PeerKind::harbrixEngine;
  ASSERT_NO_FATAL_FAILURE(startServer(options));
  auto& iperf =
      net->start(net->right(), {"iperf3", "-s", "--forceflush", "-B", kServerTunnelAddress});
  ASSERT_TRUE(spinUntil([&] { return iperf.output().find("listening") != std::string::npos; }, 10s))
      << iperf.output();

  const int rounds = setting("BENCH_ROUNDS", 3);
  const int seconds = setting("BENCH_SECONDS", 10);
  for (int round = 0; round < rounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(connect(configuration()));
    const auto ping = netns::pingUntilReply(*net, net->left(), kServerTunnelAddress);
    ASSERT_EQ(ping.exitCode, 0) << ping.output << serviceOutput();
    if (round == 0) {
      const auto [receive, send] = extensionBuffers();
      std::cout << "extension_buffers " << receive << " " << send << std::endl;
    }
    for (const bool download : {false, true}) {
      const double product = stream(seconds, download);
      ASSERT_GT(product, 0) << serviceOutput();
      std::cout << (download ? "product_download_bps " : "product_bps ") << product << std::endl;
    }
    ASSERT_NO_FATAL_FAILURE(disconnect());

    auto& daemon = startReference(netns::uniqueName("hxref"));
    const auto refPing = netns::pingUntilReply(*net, net->left(), kServerTunnelAddress);
    ASSERT_EQ(refPing.exitCode, 0) << refPing.output << daemon.output();
    for (const bool download : {false, true}) {
      const double root = stream(seconds, download);
      ASSERT_GT(root, 0) << daemon.output();
      std::cout << (download ? "reference_download_bps " : "reference_bps ") << root << std::endl;
    }
    daemon.stop();
  }
}

}  // namespace
}  // namespace harbrix::e2e
