#pragma once
// The tunnel's interface on the host: a TUN device and the network settings
// (addresses, MTU, routes, policy rules, DNS) that the provider asks for.
// netextd creates one per running tunnel, applies the provider's settings and
// hands a dup() of tunFd() to the provider. Not thread-safe: one owner calls
// every member from one thread.

#include <chrono>
#include <memory>
#include <string>

#include "platform/netext/network_settings.h"

namespace harbrix::platform {

class TunnelNetwork {
 public:
  // Where the tunnel's DNS settings go.
  enum class DnsBackend {
    automatic,     // systemd-resolved when it runs for this namespace, else the file
    resolved,      // systemd-resolved through resolvectl; apply fails without it
    resolvConf,    // the file at resolvConfPath, backed up and restored
  };

  struct Options {
    std::string interfaceName = "harbrix0";
    std::string resolvConfPath = "/etc/resolv.conf";
    DnsBackend dnsBackend = DnsBackend::automatic;
    // apply() fails once this has passed, and then undoes its changes (each
    // undo step bounded on its own), so it returns within the caller's
    // 5-second bound unless the kernel itself stalls.
    std::chrono::milliseconds applyTimeout{3000};
  };

  // Creates the TUN device (IFF_TUN | IFF_NO_PI) in the current network
  // namespace; nullptr and *error on failure (including a name already in use).
  static std::unique_ptr<TunnelNetwork> create(const Options&, std::string* error);

  ~TunnelNetwork();  // teardown()
  TunnelNetwork(const TunnelNetwork&) = delete;
  TunnelNetwork& operator=(const TunnelNetwork&) = delete;

  // Owned by this object; dup() it to hand it on.
  int tunFd() const;
  const std::string& interfaceName() const;

  // Synchronous: MTU, addresses, link up, routes, policy rules for a full
  // tunnel, DNS (only when there are DNS servers). Every value is validated
  // before anything changes; settings applied earlier are then undone, so a
  // failed apply leaves the device bare. On failure returns false with *error
  // and undoes what it did. Bounded by Options::applyTimeout.
  bool apply(const TunnelNetworkSettings&, std::string* error);

  // Idempotent: DNS, rules, routes, addresses, then the device and its fd.
  void teardown();

 private:
  struct State;
  explicit TunnelNetwork(std::unique_ptr<State>);
  std::unique_ptr<State> state_;
};

}  // namespace harbrix::platform
