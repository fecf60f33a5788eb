/*
 * Supplies the backend that changes the host's real network, a thin wrapper around
 * netconfig::TunnelNetwork, and the start-up recovery of a previous run's journal. Both build
 * their options from ServiceOptions the same way, so the journal a tunnel writes,
 * network-journal.json in the state folder, is the one recovery reads.
 */
#include "platform/service/tunnel_network_backend.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/netconfig/tunnel_network.h"

namespace harbrix::platform {

namespace {

using netconfig::NetconfigError;
using netconfig::TunnelNetwork;

class HostNetwork final : public TunnelNetworkBackend {
 public:
  explicit HostNetwork(TunnelNetwork::Options options) : options_(std::move(options)) {}
  // The TunnelNetwork is made on the first apply and reused; a failed create leaves network_ empty
  // so the next apply tries again, and either failure's message goes to *error.
  bool apply(const TunnelNetworkSettings& settings, std::string* error) override {
    NetconfigError failure;
    if (!network_) network_ = TunnelNetwork::create(options_, &failure);
    if (network_ && network_->apply(settings, &failure)) return true;
    *error = std::move(failure.message);
    return false;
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

TunnelNetwork::Options hostNetworkOptions(const ServiceOptions& service) {
  TunnelNetwork::Options options;
  options.interfaceName = service.interfaceName;
  options.resolvConfPath = service.resolvConfPath.string();
  options.journalPath = (service.stateDir / "network-journal.json").string();
  return options;
}

}  // namespace

TunnelNetworkBackendFactory hostNetworkFactory(const ServiceOptions& service) {
  return [options = hostNetworkOptions(service)](
             std::uint32_t providerUid) -> std::unique_ptr<TunnelNetworkBackend> {
    // Each backend gets its own copy of the shared options with its providerUid filled in.
    TunnelNetwork::Options own = options;
    own.providerUid = providerUid;
    return std::make_unique<HostNetwork>(std::move(own));
  };
}

std::optional<std::string> recoverHostNetwork(const ServiceOptions& service) {
  // A folder that others could write to holds nothing to act upon; the
  // service's start refuses it with its own message.
  struct stat folder {};
  // Recovery runs only on a real directory (lstat does not follow a symlink) owned by the
  // effective uid and not writable by group or others; otherwise it is skipped without a message.
  if (::lstat(service.stateDir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
      folder.st_uid != ::geteuid() || (folder.st_mode & 022) != 0) {
    return std::nullopt;
  }
  if (auto problem = TunnelNetwork::recover(hostNetworkOptions(service))) return problem->message;
  return std::nullopt;
}

}  // namespace harbrix::platform
