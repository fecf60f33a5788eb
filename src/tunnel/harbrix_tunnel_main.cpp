// harbrix-tunnel: the packet-tunnel extension. netextd starts it with its
// control socket on descriptor 3; the process hosts one PacketTunnelProvider
// and parks in the main loop until netextd goes away.

#include <memory>

#include "platform/netext/ne_packet_tunnel_provider.h"
#include "tunnel/packet_tunnel_provider.h"

int main() {
  harbrix::platform::NEProvider::startSystemExtensionMode(
      [](asio::io_context& loop) { return std::make_unique<harbrix::PacketTunnelProvider>(loop); });
  harbrix::platform::NEProvider::runMainLoop();
}
