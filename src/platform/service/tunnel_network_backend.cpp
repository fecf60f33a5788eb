#include "platform/service/tunnel_network_backend.h"

#include "platform/netconfig/tunnel_network.h"

namespace harbrix::platform {

namespace {

class HostNetwork final : public TunnelNetworkBackend {
 public:
  HostNetwork(std::string interfaceName, std::string resolvConfPath) {
    options_.interfaceName = std::move(interfaceName);
    options_.resolvConfPath = std::move(resolvConfPath);
  }
  bool apply(const TunnelNetworkSettings& settings, std::string* error) override {
    if (!network_) {
      network_ = TunnelNetwork::create(options_, error);
      if (!network_) return false;
    }
    return network_->apply(settings, error);
  }
  int tunFd() const override { return network_ ? network_->tunFd() : -1; }
  void teardown() override {
    if (network_) network_->teardown();
    network_.reset();
  }

 private:
  TunnelNetwork::Options options_;
  std::unique_ptr<TunnelNetwork> network_;
};

}  // namespace

TunnelNetworkBackendFactory hostNetworkFactory(std::string interfaceName, std::string resolvConfPath) {
  return [interfaceName, resolvConfPath]() -> std::unique_ptr<TunnelNetworkBackend> {
    return std::make_unique<HostNetwork>(interfaceName, resolvConfPath);
  };
}

}  // namespace harbrix::platform
