#include "platform/netconfig/tunnel_network.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/netconfig/dns_configurator.h"
#include "platform/netconfig/netlink_routes.h"
#include "platform/netconfig/netlink_socket.h"
#include "platform/netconfig/network_validation.h"
#include "platform/netconfig/routing_plan.h"
#include "platform/netconfig/tun_device.h"

namespace harbrix::platform {

struct TunnelNetwork::State {
  Options options;
  int fd = -1;
  int ifindex = 0;
  std::unique_ptr<NetlinkSocket> netlink;
  std::unique_ptr<DnsConfigurator> dns;
  // What apply() changed, undone from the back. Each step is recorded right
  // after it succeeded, so a failure part-way undoes exactly what was done.
  std::vector<std::function<void()>> undo;

  void undoAll() {
    while (!undo.empty()) {
      auto step = std::move(undo.back());
      undo.pop_back();
      step();
    }
  }

  std::unique_ptr<DnsConfigurator> makeDns(std::string* error) const {
    switch (options.dnsBackend) {
      case DnsBackend::resolvConf:
        return makeResolvConfConfigurator(options.resolvConfPath);
      case DnsBackend::resolved:
        if (!systemdResolvedAvailable()) {
          *error = "systemd-resolved is not available for this network namespace";
          return nullptr;
        }
        return makeResolvedConfigurator();
      case DnsBackend::automatic:
        break;
    }
    return systemdResolvedAvailable() ? makeResolvedConfigurator()
                                      : makeResolvConfConfigurator(options.resolvConfPath);
  }

  bool applyValidated(const ValidatedSettings& settings,
                      std::chrono::steady_clock::time_point deadline, std::string* error);
};

namespace {

// The device's current MTU, so a failed apply can put it back.
std::optional<std::uint32_t> currentMtu(const std::string& name) {
  int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return std::nullopt;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  int result = ::ioctl(probe, SIOCGIFMTU, &request);
  ::close(probe);
  if (result < 0) return std::nullopt;
  return static_cast<std::uint32_t>(request.ifr_mtu);
}

}  // namespace

bool TunnelNetwork::State::applyValidated(const ValidatedSettings& settings,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::string* error) {
  NetlinkSocket& nl = *netlink;

  // The MTU first: IPv6 addresses need at least 1280 on the link when added.
  if (settings.mtu) {
    auto previous = currentMtu(options.interfaceName);
    if (setLinkMtu(nl, ifindex, *settings.mtu, error) != 0) return false;
    if (previous) {
      undo.push_back([this, mtu = *previous] {
        std::string ignoredError;
        setLinkMtu(*netlink, ifindex, mtu, &ignoredError);
      });
    }
  }
  for (const auto* family : {&settings.ipv4Addresses, &settings.ipv6Addresses}) {
    for (const IpNetwork& address : *family) {
      if (changeAddress(nl, NetlinkChange::add, ifindex, address, error) != 0) return false;
      undo.push_back([this, address] {
        std::string ignoredError;
        changeAddress(*netlink, NetlinkChange::remove, ifindex, address, &ignoredError);
      });
    }
  }
  // Up before the routes: the kernel refuses an IPv4 route through a device that is down.
  if (setLinkUp(nl, ifindex, true, error) != 0) return false;
  undo.push_back([this] {
    std::string ignoredError;
    setLinkUp(*netlink, ifindex, false, &ignoredError);
  });

  // Routes before rules, so traffic is steered into the tunnel table only once
  // that table is complete; undone in the opposite order.
  RoutingPlan plan = planRouting(settings);
  for (const RouteEntry& route : plan.routes) {
    if (changeRoute(nl, NetlinkChange::add, ifindex, route, error) != 0) return false;
    undo.push_back([this, route] {
      std::string ignoredError;
      changeRoute(*netlink, NetlinkChange::remove, ifindex, route, &ignoredError);
    });
  }
  for (const RuleEntry& rule : plan.rules) {
    int code = changeRule(nl, NetlinkChange::add, rule, error);
    // An identical rule (our table, our mark, our priority) can only be a
    // leftover of an earlier run that ended without teardown; it is adopted
    // and removed with the others.
    if (code != 0 && code != EEXIST) return false;
    undo.push_back([this, rule] {
      std::string ignoredError;
      changeRule(*netlink, NetlinkChange::remove, rule, &ignoredError);
    });
  }

  // Without servers of its own the tunnel leaves the host's resolver alone:
  // search domains alone would only hide the host's servers.
  if (!settings.dnsServers.empty()) {
    auto configurator = makeDns(error);
    if (!configurator) return false;
    DnsSettings dnsSettings{options.interfaceName, settings.dnsServers, settings.dnsSearchDomains,
                            settings.fullTunnelIPv4 || settings.fullTunnelIPv6, deadline};
    if (!configurator->apply(dnsSettings, error)) return false;
    dns = std::move(configurator);
    undo.push_back([this] {
      dns->restore();
      dns.reset();
    });
  }
  return true;
}

TunnelNetwork::TunnelNetwork(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<TunnelNetwork> TunnelNetwork::create(const Options& options, std::string* error) {
  auto state = std::make_unique<State>();
  state->options = options;
  state->netlink = NetlinkSocket::open(error);
  if (!state->netlink) return nullptr;
  state->fd = openTunDevice(options.interfaceName, error);
  if (state->fd < 0) return nullptr;
  state->ifindex = static_cast<int>(if_nametoindex(options.interfaceName.c_str()));
  if (state->ifindex == 0) {
    *error = "the TUN device " + options.interfaceName + " vanished after creation";
    ::close(state->fd);
    return nullptr;
  }
  return std::unique_ptr<TunnelNetwork>(new TunnelNetwork(std::move(state)));
}

TunnelNetwork::~TunnelNetwork() { teardown(); }

int TunnelNetwork::tunFd() const { return state_->fd; }

const std::string& TunnelNetwork::interfaceName() const { return state_->options.interfaceName; }

bool TunnelNetwork::apply(const TunnelNetworkSettings& settings, std::string* error) {
  if (state_->fd < 0) {
    *error = "the tunnel device was torn down";
    return false;
  }
  auto validated = validateSettings(settings, error);
  if (!validated) return false;
  state_->undoAll();
  auto deadline = std::chrono::steady_clock::now() + state_->options.applyTimeout;
  state_->netlink->setDeadline(deadline);
  bool applied = state_->applyValidated(*validated, deadline, error);
  // Undoing is never cut short by the apply deadline: each step is bounded by itself.
  state_->netlink->setDeadline(std::nullopt);
  if (!applied) state_->undoAll();
  return applied;
}

void TunnelNetwork::teardown() {
  state_->undoAll();
  if (state_->fd < 0) return;
  // The provider may still hold a dup() of the fd, which would keep the
  // device alive after ours closes; so it is deleted explicitly, provided the
  // index still names our device.
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(static_cast<unsigned>(state_->ifindex), name) &&
      state_->options.interfaceName == name) {
    std::string ignored;
    deleteLink(*state_->netlink, state_->ifindex, &ignored);
  }
  ::close(state_->fd);
  state_->fd = -1;
}

}  // namespace harbrix::platform
