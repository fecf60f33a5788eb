#pragma once
// The tunnel's interface on the host: a TUN device and the network settings
// (addresses, MTU, routes, policy rules, DNS) that the provider asks for.
// netextd creates one per running tunnel, applies the provider's settings and
// hands a dup() of tunFd() to the provider. Not thread-safe: one owner calls
// every member from one thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/netconfig/netconfig_error.h"
#include "platform/netext/network_settings.h"

namespace harbrix::platform::netconfig {

class TunnelNetwork {
 public:
  // Where the tunnel's DNS settings go.
  enum class DnsBackend {
    automatic,   // systemd-resolved when it runs for this namespace, else the file
    resolved,    // systemd-resolved through resolvectl; apply fails without it
    resolvConf,  // the file at resolvConfPath, backed up and restored
  };

  struct Options {
    std::string interfaceName = "harbrix0";
    std::string resolvConfPath = "/etc/resolv.conf";
    DnsBackend dnsBackend = DnsBackend::automatic;
    // apply() fails once this has passed, and then undoes its changes (each
    // undo step bounded on its own), so it returns within the caller's
    // 5-second bound unless the kernel itself stalls.
    std::chrono::milliseconds applyTimeout{3000};
    // Where each change is written down before it is made, so that recover()
    // in a later process can undo what this one left; empty: nowhere. Its
    // folder must exist and be root's alone.
    std::string journalPath = {};
    // The account the provider runs as. A full tunnel leaves the packets of
    // its sockets to the host's own routes, so that the engine's datagrams
    // to its peer do not loop into the tunnel; it is refused without one,
    // and with root's, whose packets would all pass the tunnel by.
    std::optional<std::uint32_t> providerUid = {};
  };

  // Creates the TUN device (IFF_TUN | IFF_NO_PI) in the current network
  // namespace; nullptr and *error on failure (including a name already in
  // use, -EEXIST).
  static std::unique_ptr<TunnelNetwork> create(const Options&, NetconfigError* error);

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
  bool apply(const TunnelNetworkSettings&, NetconfigError* error);

  // Idempotent: DNS, rules, routes, addresses, then the device and its fd;
  // finally the journal, which then has nothing left to undo.
  void teardown();

  // Undoes, last change first, what a process that ended without teardown
  // (killed, crashed) left in the journal at options.journalPath, then
  // removes the journal; a no-op without one. Tolerant: a change that was
  // never made or is already gone is skipped, steps of the device only while
  // that very device (name and index) still exists, and resolv.conf only
  // while it holds what was written. A journal that is damaged, not root's
  // alone, or names another device or resolver file than `options` is set
  // aside under a dated name and left alone (-EBADMSG). First removes the
  // temporary copies of the journal that a process killed while writing it
  // left beside it. Returns any such problem, nullopt when there was none.
  static std::optional<NetconfigError> recover(const Options& options);

 private:
  struct State;
  explicit TunnelNetwork(std::unique_ptr<State>);
  std::unique_ptr<State> state_;
};

}  // namespace harbrix::platform::netconfig
