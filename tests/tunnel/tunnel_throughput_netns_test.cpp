// What the extension's engine runs with for throughput, as harbrix-engine
// has it as root, seen from outside while the tunnel is up:
//  - TCP segmentation offload on netextd's TUN device: the device carries the
//    virtio-net header (what the kernel reports of it over rtnetlink, as
//    `ip -d link` shows it), TSO is on (what `ethtool -k` shows, asked of the
//    kernel directly), and during an upload the kernel hands the extension
//    packets larger than the MTU (the device's counters: bytes per packet),
//    which reach the server intact, as does a download;
//  - socket buffers beyond the ceiling the system sets an unprivileged
//    process (net.core.rmem_max and wmem_max): the engine's UDP sockets,
//    made by netextd, hold the full size each way and belong to the
//    extension's account.

#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "enter_netns.h"
#include "platform/netext/wire_protocol.h"
#include "provider_account.h"
#include "shared/unique_fd.h"
#include "tcp_transfer.h"
#include "tunnel_end_to_end.h"

namespace harbrix::e2e {
namespace {

using nlohmann::json;

constexpr const char* kTunnelInterface = "harbrix0";
constexpr int kTunnelMtu = 1420;

// Whether TCP segmentation offload is on for `name` in `ns`, nothing when
// the kernel cannot be asked.
std::optional<bool> segmentationOffload(const std::string& ns, const std::string& name) {
  const netns::EnterNetns inside(ns);
  if (!inside.entered()) return std::nullopt;
  const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::nullopt;
  ethtool_value value{};
  value.cmd = ETHTOOL_GTSO;
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_data = reinterpret_cast<char*>(&value);
  if (::ioctl(socket.get(), SIOCETHTOOL, &request) != 0) return std::nullopt;
  return value.data != 0;
}

class TunnelThroughput : public TunnelEndToEnd {
 protected:
  // The tunnel device as `ip -d -s -j link show` describes it.
  json tunnelLink() {
    const auto r = client({"ip", "-d", "-s", "-j", "link", "show", "dev", kTunnelInterface});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const json links = json::parse(r.output, nullptr, false);
    return links.is_array() && links.size() == 1 ? links[0] : json::object();
  }
};

TEST_F(TunnelThroughput, TheExtensionsEngineRunsTheDeviceWithSegmentationOffload) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(connect(configuration()));
  const auto ping = netns::pingUntilReply(*net, net->left(), kServerTunnelAddress);
  ASSERT_EQ(ping.exitCode, 0) << ping.output << serviceOutput();

  const json before = tunnelLink();
  const json data = before.value(json::json_pointer("/linkinfo/info_data"), json::object());
  EXPECT_EQ(data.value("type", ""), "tun") << before.dump();
  EXPECT_EQ(data.value("pi", true), false) << before.dump();
  EXPECT_EQ(data.value("vnet_hdr", false), true) << before.dump();
  EXPECT_EQ(segmentationOffload(net->left(), kTunnelInterface), std::optional<bool>(true));

  // An upload: the kernel hands the engine super-packets to cut.
  const auto txBytes = json::json_pointer("/stats64/tx/bytes");
  const auto txPackets = json::json_pointer("/stats64/tx/packets");
  {
    netns::TcpTransfer upload(net->right(), kServerTunnelAddress, net->left(), 8u << 20);
    const auto result = upload.wait(60s);
    EXPECT_TRUE(result.complete()) << "client to server: " << result.describe();
  }
  const json after = tunnelLink();
  const std::uint64_t bytes = after.value(txBytes, 0ULL) - before.value(txBytes, 0ULL);
  const std::uint64_t packets = after.value(txPackets, 0ULL) - before.value(txPackets, 0ULL);
  ASSERT_GT(packets, 0u) << after.dump();
  EXPECT_GT(bytes / packets, static_cast<std::uint64_t>(kTunnelMtu))
      << bytes << " bytes in " << packets << " packets from the system to the engine";

  // A download: the engine writes merged segments back.
  netns::TcpTransfer download(net->left(), kClientTunnelAddress, net->right(), 8u << 20);
  const auto result = download.wait(60s);
  EXPECT_TRUE(result.complete()) << "server to client: " << result.describe();
  ASSERT_NO_FATAL_FAILURE(disconnect());
}

// The entries of `ss -H -u -a -n -e -m`, each on one line (ss continues an
// entry on lines that begin with white space).
std::vector<std::string> socketEntries(const std::string& output) {
  std::vector<std::string> entries;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') {
      if (!entries.empty()) entries.back() += " " + line;
    } else {
      entries.push_back(line);
    }
  }
  return entries;
}

TEST_F(TunnelThroughput, TheExtensionsSocketsHaveTheEnginesBuffersBeyondTheSystemsCeiling) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(connect(configuration()));
  const auto ping = netns::pingUntilReply(*net, net->left(), kServerTunnelAddress);
  ASSERT_EQ(ping.exitCode, 0) << ping.output << serviceOutput();
  const passwd* account = ::getpwnam(harbrix::testing::kProviderAccount);
  ASSERT_NE(account, nullptr);

  // "<key>\t10.201.0.1:<port>": the engine's port.
  const std::string endpoints = server({"wg", "show", serverInterface, "endpoints"}).output;
  const std::string client = std::string(netns::NetnsPair::leftAddress) + ":";
  const auto at = endpoints.find(client);
  ASSERT_NE(at, std::string::npos) << endpoints;
  const std::string port = std::to_string(std::stoul(endpoints.substr(at + client.size())));

  // Twice the size asked for, as the system reports it.
  const std::string full = std::to_string(2 * platform::wire::kProviderSocketBufferBytes);
  const std::string output = clientCommand({"ss", "-H", "-u", "-a", "-n", "-e", "-m"});
  int engineSockets = 0;
  for (const auto& entry : socketEntries(output)) {
    if (entry.find(":" + port + " ") == std::string::npos) continue;
    ++engineSockets;
    EXPECT_NE(entry.find(" uid:" + std::to_string(account->pw_uid) + " "), std::string::npos)
        << entry;
    EXPECT_NE(entry.find(",rb" + full + ","), std::string::npos) << entry;
    EXPECT_NE(entry.find(",tb" + full + ","), std::string::npos) << entry;
  }
  EXPECT_GE(engineSockets, 1) << output;
  ASSERT_NO_FATAL_FAILURE(disconnect());
}

}  // namespace
}  // namespace harbrix::e2e
