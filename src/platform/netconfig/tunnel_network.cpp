#include "platform/netconfig/tunnel_network.h"

#include <unistd.h>

#include "platform/netconfig/network_validation.h"
#include "platform/netconfig/tun_device.h"

namespace harbrix::platform {

struct TunnelNetwork::State {
  Options options;
  int fd = -1;
};

TunnelNetwork::TunnelNetwork(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<TunnelNetwork> TunnelNetwork::create(const Options& options, std::string* error) {
  int fd = openTunDevice(options.interfaceName, error);
  if (fd < 0) return nullptr;
  auto state = std::make_unique<State>();
  state->options = options;
  state->fd = fd;
  return std::unique_ptr<TunnelNetwork>(new TunnelNetwork(std::move(state)));
}

TunnelNetwork::~TunnelNetwork() { teardown(); }

int TunnelNetwork::tunFd() const { return state_->fd; }

const std::string& TunnelNetwork::interfaceName() const { return state_->options.interfaceName; }

bool TunnelNetwork::apply(const TunnelNetworkSettings& settings, std::string* error) {
  auto validated = validateSettings(settings, error);
  if (!validated) return false;
  *error = "applying network settings is not implemented yet";
  return false;
}

void TunnelNetwork::teardown() {
  if (state_->fd >= 0) {
    ::close(state_->fd);
    state_->fd = -1;
  }
}

}  // namespace harbrix::platform
