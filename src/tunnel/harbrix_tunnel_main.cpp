// harbrix-tunnel: the packet-tunnel extension. netextd starts it with its
// control socket on descriptor 3; the process hosts one PacketTunnelProvider
// and parks in the main loop until netextd goes away.

#include <memory>

#include "platform/netext/ne_packet_tunnel_provider.h"
#include "tunnel/packet_tunnel_provider.h"
#include "tunnel/process_capabilities.h"

int main() {
  harbrix::clearAmbientCapabilities();
  harbrix::platform::NEProvider::startSystemExtensionMode([](asio::io_context& loop) {
    auto provider = std::make_unique<harbrix::PacketTunnelProvider>(loop);
    provider->onDefinitionAccepted([](const harbrix::TunnelDefinition& definition) {
      harbrix::keepLowPortBindingOnlyFor(definition.interface().listenPort);
    });
    return provider;
  });
  harbrix::platform::NEProvider::runMainLoop();
}
