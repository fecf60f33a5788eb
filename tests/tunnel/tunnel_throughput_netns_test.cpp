// What the extension's engine runs with for throughput, as harbrix-engine
// has it as root, seen from outside while the tunnel is up:
//  - TCP segmentation offload on netextd's TUN device: the device carries the
//    virtio-net header (what the kernel reports of it over rtnetlink, as
//    `ip -d link` shows it), TSO is on (what `ethtool -k` shows, asked of the
//    kernel directly), and during an upload the kernel hands the extension
//    packets larger than the MTU (the device's counters: bytes per packet),
//    which reach the server intact, as does a download.

#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "enter_netns.h"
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

}  // namespace
}  // namespace harbrix::e2e
