#include "platform/netconfig/tunnel_network.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "platform/netconfig/dns_configurator.h"
#include "platform/netconfig/file_replacement.h"
#include "platform/netconfig/netlink_routes.h"
#include "platform/netconfig/network_journal.h"
#include "platform/netconfig/network_validation.h"
#include "platform/netconfig/routing_plan.h"
#include "platform/netconfig/tun_device.h"
#include "platform/netlink/netlink_socket.h"
#include "shared/unique_fd.h"

namespace harbrix::platform::netconfig {

namespace {

// Undoes one step on the device `ifindex`, ignoring what is already gone.
void undoStep(NetlinkSocket& netlink, int ifindex, const NetworkStep& step) {
  NetconfigError ignoredError;
  if (auto* mtu = std::get_if<MtuChanged>(&step)) {
    setLinkMtu(netlink, ifindex, mtu->previous, &ignoredError);
  } else if (auto* address = std::get_if<AddressAdded>(&step)) {
    changeAddress(netlink, NetlinkChange::remove, ifindex, address->address, &ignoredError);
  } else if (std::holds_alternative<LinkUp>(step)) {
    setLinkUp(netlink, ifindex, false, &ignoredError);
  } else if (auto* route = std::get_if<RouteAdded>(&step)) {
    changeRoute(netlink, NetlinkChange::remove, ifindex, route->route, &ignoredError);
  } else if (auto* rule = std::get_if<RuleAdded>(&step)) {
    changeRule(netlink, NetlinkChange::remove, rule->rule, &ignoredError);
  } else {
    undoDnsChange(std::get<DnsChange>(step));
  }
}

// Steps that exist only as long as the device: the kernel drops its
// addresses and routes with it, and systemd-resolved its link settings.
bool belongsToDevice(const NetworkStep& step) {
  if (std::holds_alternative<RuleAdded>(step)) return false;
  auto* dns = std::get_if<DnsChange>(&step);
  return !dns || dns->backend == DnsChange::Backend::resolved;
}

// True while `ifindex` still names the device `name`: an index can be
// reused by another device once ours is gone.
bool sameDevice(int ifindex, const std::string& name) {
  char current[IF_NAMESIZE] = {};
  return ifindex > 0 && if_indextoname(static_cast<unsigned>(ifindex), current) && name == current;
}

// The device's current MTU, so a failed apply can put it back.
std::optional<std::uint32_t> currentMtu(const std::string& name) {
  const UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return std::nullopt;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(probe.get(), SIOCGIFMTU, &request) < 0) return std::nullopt;
  return static_cast<std::uint32_t>(request.ifr_mtu);
}

std::unique_ptr<NetlinkSocket> openNetlink(NetconfigError* error) {
  int code = 0;
  auto netlink = NetlinkSocket::open(0, &code);
  if (!netlink) *error = errnoError(code, "cannot open a netlink socket");
  return netlink;
}

}  // namespace

struct TunnelNetwork::State {
  Options options;
  UniqueFd fd;
  std::unique_ptr<NetlinkSocket> netlink;
  std::unique_ptr<DnsConfigurator> dns;
  // The device and what apply() changed, undone from the back. On disk
  // (when options.journalPath is set) each apply writes down all of its
  // steps at once before making the first, so a crash at any point leaves a
  // journal that names every change made and perhaps some that were not,
  // whose undoing is harmless; a few writes per apply, however many routes.
  NetworkJournal journal;
  // The copy on disk names steps that were not made, or are undone again.
  bool diskAhead = false;

  // One step of an apply: the change, and what undoes it (none when there
  // is nothing to put back).
  struct PlannedStep {
    std::optional<NetworkStep> undo;
    std::function<int()> make;  // 0 or -errno
  };

  bool persist(NetconfigError* error) {
    if (options.journalPath.empty()) return true;
    diskAhead = !writeJournal(options.journalPath, journal, error);
    return !diskAhead;
  }

  // Writes down the steps made so far and all of `plan` in one write.
  bool record(const std::vector<PlannedStep>& plan, NetconfigError* error) {
    if (options.journalPath.empty()) return true;
    NetworkJournal ahead = journal;
    for (const PlannedStep& step : plan) {
      if (step.undo) ahead.steps.push_back(*step.undo);
    }
    // Whether this write reached the disk or not, nothing of `plan` is made
    // yet, and what the disk names beyond `journal` is harmless to undo.
    diskAhead = true;
    return writeJournal(options.journalPath, ahead, error);
  }

  // Records `plan`, then makes its steps in order; stops at the first that
  // fails, whose error is in *error.
  bool perform(std::vector<PlannedStep>& plan, NetconfigError* error) {
    if (!record(plan, error)) return false;
    for (PlannedStep& step : plan) {
      // Not made: nothing to undo, though the disk still names it.
      if (step.make() != 0) return false;
      if (step.undo) journal.steps.push_back(std::move(*step.undo));
    }
    diskAhead = false;
    return true;
  }

  void undoAll() {
    if (journal.steps.empty() && !diskAhead) return;
    while (!journal.steps.empty()) {
      NetworkStep step = std::move(journal.steps.back());
      journal.steps.pop_back();
      if (std::holds_alternative<DnsChange>(step) && dns) {
        dns.reset();  // its restore undoes this very change
        continue;
      }
      undoStep(*netlink, journal.ifindex, step);
    }
    // Written once at the end: should this process die before, the steps
    // left in the journal are undone again, which changes nothing.
    NetconfigError ignoredError;
    persist(&ignoredError);
  }

  std::unique_ptr<DnsConfigurator> makeDns(NetconfigError* error) const {
    switch (options.dnsBackend) {
      case DnsBackend::resolvConf:
        return makeResolvConfConfigurator(options.resolvConfPath);
      case DnsBackend::resolved:
        if (!systemdResolvedAvailable()) {
          *error = {-ENOENT, "systemd-resolved is not available for this network namespace"};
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
                      std::chrono::steady_clock::time_point deadline, NetconfigError* error);
};

bool TunnelNetwork::State::applyValidated(const ValidatedSettings& settings,
                                          std::chrono::steady_clock::time_point deadline,
                                          NetconfigError* error) {
  NetlinkSocket& nl = *netlink;
  const int ifindex = journal.ifindex;
  std::vector<PlannedStep> plan;

  // The MTU first: IPv6 addresses need at least 1280 on the link when added.
  if (settings.mtu) {
    // Without the previous value there is nothing to put back; the MTU
    // leaves with the device.
    std::optional<NetworkStep> undo;
    if (auto previous = currentMtu(options.interfaceName)) undo = MtuChanged{*previous};
    plan.push_back({std::move(undo), [&nl, ifindex, mtu = *settings.mtu, error] {
                      return setLinkMtu(nl, ifindex, mtu, error);
                    }});
  }
  for (const auto* family : {&settings.ipv4Addresses, &settings.ipv6Addresses}) {
    for (const IpPrefix& address : *family) {
      plan.push_back({AddressAdded{address}, [&nl, ifindex, address, error] {
                        return changeAddress(nl, NetlinkChange::add, ifindex, address, error);
                      }});
    }
  }
  // Up before the routes: the kernel refuses an IPv4 route through a device that is down.
  plan.push_back({LinkUp{}, [&nl, ifindex, error] { return setLinkUp(nl, ifindex, true, error); }});

  // Routes before rules, so traffic is steered into the tunnel table only once
  // that table is complete; undone in the opposite order.
  const RoutingPlan routing = planRouting(settings, options.providerUid.value_or(0));
  for (const RouteEntry& route : routing.routes) {
    plan.push_back({RouteAdded{route}, [&nl, ifindex, route, error] {
                      return changeRoute(nl, NetlinkChange::add, ifindex, route, error);
                    }});
  }
  for (const RuleEntry& rule : routing.rules) {
    // An identical rule (our table, our mark, our priority) can only be a
    // leftover of an earlier run that ended without teardown; it is adopted
    // and removed with the others.
    plan.push_back({RuleAdded{rule}, [&nl, rule, error] {
                      const int code = changeRule(nl, NetlinkChange::add, rule, error);
                      return code == -EEXIST ? 0 : code;
                    }});
  }
  if (!perform(plan, error)) return false;

  // Without servers of its own the tunnel leaves the host's resolver alone:
  // search domains alone would only hide the host's servers.
  if (!settings.dnsServers.empty()) {
    auto configurator = makeDns(error);
    if (!configurator) return false;
    DnsSettings dnsSettings{options.interfaceName, settings.dnsServers, settings.dnsSearchDomains,
                            settings.fullTunnelIPv4 || settings.fullTunnelIPv6, deadline};
    bool recorded = false;
    dnsSettings.beforeChange = [&](const DnsChange& change, NetconfigError* journalError) {
      journal.steps.push_back(change);
      recorded = persist(journalError);
      if (!recorded) journal.steps.pop_back();
      return recorded;
    };
    if (!configurator->apply(dnsSettings, error)) {
      // The backend has put back whatever part it had made.
      if (recorded) journal.steps.pop_back();
      diskAhead = true;
      return false;
    }
    dns = std::move(configurator);
  }
  return true;
}

TunnelNetwork::TunnelNetwork(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<TunnelNetwork> TunnelNetwork::create(const Options& options,
                                                     NetconfigError* error) {
  auto state = std::make_unique<State>();
  state->options = options;
  state->netlink = openNetlink(error);
  if (!state->netlink) return nullptr;
  state->journal.interfaceName = options.interfaceName;
  state->fd = openTunDevice(options.interfaceName, error);
  if (!state->fd) return nullptr;
  state->journal.ifindex = static_cast<int>(if_nametoindex(options.interfaceName.c_str()));
  if (state->journal.ifindex == 0) {
    *error = {-ENODEV, "the TUN device " + options.interfaceName + " vanished after creation"};
    return nullptr;
  }
  // The one change written down after it is made: until then only our fd
  // holds the device, so the kernel removes it should this process die.
  if (!state->persist(error)) return nullptr;
  return std::unique_ptr<TunnelNetwork>(new TunnelNetwork(std::move(state)));
}

TunnelNetwork::~TunnelNetwork() {
  teardown();
}

int TunnelNetwork::tunFd() const {
  return state_->fd.get();
}

const std::string& TunnelNetwork::interfaceName() const {
  return state_->options.interfaceName;
}

bool TunnelNetwork::apply(const TunnelNetworkSettings& settings, NetconfigError* error) {
  if (!state_->fd) {
    *error = {-ENODEV, "the tunnel device was torn down"};
    return false;
  }
  auto validated = validateSettings(settings, error);
  if (!validated) return false;
  const std::optional<std::uint32_t>& provider = state_->options.providerUid;
  if ((validated->fullTunnelIPv4 || validated->fullTunnelIPv6) && (!provider || *provider == 0)) {
    *error = {-EINVAL,
              "a full tunnel needs the provider's own account, whose packets it passes by"};
    return false;
  }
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
  if (!state_->fd) return;
  // The provider may still hold a dup() of the fd, which would keep the
  // device alive after ours closes; so it is deleted explicitly, provided the
  // index still names our device.
  if (sameDevice(state_->journal.ifindex, state_->options.interfaceName)) {
    NetconfigError ignored;
    deleteLink(*state_->netlink, state_->journal.ifindex, &ignored);
  }
  state_->fd.reset();
  NetconfigError ignored;
  if (!state_->options.journalPath.empty()) removeJournal(state_->options.journalPath, &ignored);
}

std::optional<NetconfigError> TunnelNetwork::recover(const Options& options) {
  const std::string& path = options.journalPath;
  if (path.empty()) return std::nullopt;
  // A process killed while writing the journal left its temporary copy.
  removeReplacementLeftovers(path);
  StoredJournal stored = readJournal(path);
  if (stored.state == StoredJournal::State::none) return std::nullopt;
  const NetworkJournal& journal = stored.journal;
  std::string problem = stored.problem;
  if (stored.state == StoredJournal::State::readable) {
    // Only what this service itself could have changed is changed back: a
    // journal naming another file would have root write it.
    for (const NetworkStep& step : journal.steps) {
      auto* dns = std::get_if<DnsChange>(&step);
      if (dns && (dns->backend == DnsChange::Backend::resolvConf
                      ? dns->path != options.resolvConfPath
                      : dns->interfaceName != journal.interfaceName)) {
        problem = "it names another resolver file or device";
      }
    }
    if (journal.interfaceName != options.interfaceName) problem = "it names another device";
  }
  if (!problem.empty()) {
    NetconfigError error;
    auto aside = setJournalAside(path, &error);
    if (!aside) {
      return NetconfigError{error.code, "the network journal " + path + " is damaged (" + problem +
                                            "); " + error.message};
    }
    return NetconfigError{-EBADMSG, "the network journal was damaged (" + problem +
                                        ") and is set aside as " + *aside};
  }

  NetconfigError error;
  auto netlink = openNetlink(&error);
  // Kept for the next start, which may fare better.
  if (!netlink) {
    return NetconfigError{error.code,
                          "cannot undo the network journal " + path + ": " + error.message};
  }
  const bool deviceAlive = sameDevice(journal.ifindex, journal.interfaceName);
  const bool resolved = systemdResolvedAvailable();
  for (auto step = journal.steps.rbegin(); step != journal.steps.rend(); ++step) {
    if (belongsToDevice(*step) && !deviceAlive) continue;
    // Only the resolved that serves this namespace knows the link.
    auto* dns = std::get_if<DnsChange>(&*step);
    if (dns && dns->backend == DnsChange::Backend::resolved && !resolved) continue;
    undoStep(*netlink, journal.ifindex, *step);
  }
  // Also while a provider that outlived its netextd still holds the fd.
  if (sameDevice(journal.ifindex, journal.interfaceName)) {
    NetconfigError ignoredError;
    deleteLink(*netlink, journal.ifindex, &ignoredError);
  }
  if (!removeJournal(path, &error)) return error;
  return std::nullopt;
}

}  // namespace harbrix::platform::netconfig
