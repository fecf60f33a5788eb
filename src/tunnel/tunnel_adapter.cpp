#include "tunnel/tunnel_adapter.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "engine/device.h"
#include "engine/linux_bind.h"
#include "engine/linux_tun.h"
#include "platform/netext/network_settings.h"
#include "platform/pathmonitor/path_monitor.h"
#include "platform/pathmonitor/path_report.h"
#include "shared/unique_fd.h"
#include "tunnel/endpoint_resolver.h"
#include "tunnel/engine_configuration.h"
#include "tunnel/network_settings_builder.h"

namespace harbrix {

using Case = TunnelAdapterError::Case;
using Level = AdapterLogHandler::Level;

struct TunnelAdapter::Core : std::enable_shared_from_this<Core> {
  enum class State {
    stopped,   // no engine; nothing pending
    starting,  // a start runs its steps; pendingStart is held
    running,   // the engine is up on the tunnel device
  };

  Core(platform::NEPacketTunnelProvider& p, AdapterLogHandler l, Timing t, PathMonitorFactory f,
       RouteMtuLookup r)
      : provider(p),
        log(std::move(l)),
        timing(t),
        monitorFactory(std::move(f)),
        routeMtu(std::move(r)),
        guard(asio::make_work_guard(queue)),
        bound(queue) {}

  platform::NEPacketTunnelProvider& provider;
  const AdapterLogHandler log;
  const Timing timing;
  const PathMonitorFactory monitorFactory;
  const RouteMtuLookup routeMtu;
  asio::io_context queue;
  asio::executor_work_guard<asio::io_context::executor_type> guard;

  // Everything below is touched on the queue only. Handlers that run on the
  // queue capture `this`: the queue is joined before the Core can go. Work
  // that arrives from other threads (the resolver, the provider's main loop)
  // holds a weak reference instead.
  State state = State::stopped;
  // Each wait of a start (resolution, settings) gets a token; whoever claims
  // it first (the answer, its bound, a stop) ends the wait.
  std::uint64_t waitToken = 0;
  asio::steady_timer bound;
  StartCallback pendingStart;
  std::optional<TunnelDefinition> definition;
  platform::TunnelNetworkSettings settings;
  std::optional<engine::Endpoint> endpoint;
  std::unique_ptr<engine::Device> device;
  // Watches the path while the engine runs. Each watch gets a new number,
  // so reports of an earlier one still on their way are dropped.
  std::unique_ptr<platform::PathMonitoring> monitor;
  std::uint64_t watch = 0;
  // The signature of the last report of this watch; none before the first.
  std::optional<std::string> pathSignature;

  void beginStart(TunnelDefinition startDefinition, StartCallback callback);
  std::uint64_t beginWait(std::chrono::steady_clock::duration limit, TunnelAdapterError onTimeout);
  bool claim(std::uint64_t token);
  void endpointResolved(std::uint64_t token, const ResolvedEndpoint& resolved,
                        const std::string& host);
  void endpointKnown();
  void applySettings();
  void settingsApplied(std::uint64_t token, const std::optional<platform::PlatformError>& error);
  void startEngine();
  void completeStart();
  void failStart(const TunnelAdapterError& error);
  void startWatching(const std::string& tunnelInterface);
  void stopWatching();
  void pathChanged(std::uint64_t from, const std::string& signature);
  void closeEngine();
  void shutdown();
};

void TunnelAdapter::Core::beginStart(TunnelDefinition startDefinition, StartCallback callback) {
  if (state != State::stopped) {
    callback(TunnelAdapterError(Case::invalidState));
    return;
  }
  if (startDefinition.peers().size() != 1 || !startDefinition.peers().front().endpoint) {
    callback(TunnelAdapterError(Case::invalidDefinition));
    return;
  }
  state = State::starting;
  pendingStart = std::move(callback);
  definition = std::move(startDefinition);
  try {
    settings = buildNetworkSettings(*definition);
  } catch (const TunnelAdapterError& error) {
    failStart(error);
    return;
  }

  const PeerEndpoint peerEndpoint = *definition->peers().front().endpoint;
  if (auto numeric = numericEndpoint(peerEndpoint)) {
    endpoint = numeric;
    endpointKnown();
    return;
  }
  // getaddrinfo cannot be cancelled: it runs on a helper thread of its own,
  // and the bound ends the wait if it takes too long (its late answer is
  // then dropped). The name resolves before the tunnel's settings exist, so
  // the system's own resolver and routes answer it.
  log(Level::verbose, "resolving the endpoint's host name");
  const std::uint64_t token =
      beginWait(timing.resolveTimeout,
                TunnelAdapterError(Case::dnsResolution, 0, peerEndpoint.host + ": timed out"));
  std::thread([weak = weak_from_this(), token, peerEndpoint] {
    const ResolvedEndpoint resolved = resolveEndpoint(peerEndpoint);
    if (auto core = weak.lock()) {
      asio::post(core->queue, [c = core.get(), token, resolved, host = peerEndpoint.host] {
        c->endpointResolved(token, resolved, host);
      });
    }
  }).detach();
}

std::uint64_t TunnelAdapter::Core::beginWait(std::chrono::steady_clock::duration limit,
                                             TunnelAdapterError onTimeout) {
  const std::uint64_t token = ++waitToken;
  bound.expires_after(limit);
  bound.async_wait([this, token, onTimeout = std::move(onTimeout)](const asio::error_code& ec) {
    if (ec || !claim(token)) return;
    failStart(onTimeout);
  });
  return token;
}

bool TunnelAdapter::Core::claim(std::uint64_t token) {
  if (state != State::starting || token != waitToken) return false;
  ++waitToken;
  bound.cancel();
  return true;
}

void TunnelAdapter::Core::endpointResolved(std::uint64_t token, const ResolvedEndpoint& resolved,
                                           const std::string& host) {
  if (!claim(token)) return;
  if (!resolved.endpoint) {
    failStart(TunnelAdapterError(Case::dnsResolution, resolved.error, host));
    return;
  }
  endpoint = resolved.endpoint;
  endpointKnown();
}

void TunnelAdapter::Core::endpointKnown() {
  // Looked up before the tunnel's own routes exist, and as for the engine's
  // sockets, whose owner (this process's account) a full tunnel's rule lets
  // pass: the answer is the path outside the tunnel, even where a stale rule
  // is left over.
  if (!settings.mtu) {
    try {
      settings.mtu = routeDerivedMtu(*definition, routeMtu(*endpoint, ::getuid()));
    } catch (const TunnelAdapterError& error) {
      failStart(error);
      return;
    }
  }
  applySettings();
}

void TunnelAdapter::Core::applySettings() {
  log(Level::verbose, "applying the tunnel's network settings");
  const std::uint64_t token =
      beginWait(timing.settingsTimeout, TunnelAdapterError(Case::setNetworkSettingsTimeout));
  provider.setTunnelNetworkSettings(
      settings, [weak = weak_from_this(), token](std::optional<platform::PlatformError> error) {
        if (auto core = weak.lock()) {
          asio::post(core->queue, [c = core.get(), token, error = std::move(error)] {
            c->settingsApplied(token, error);
          });
        }
      });
}

void TunnelAdapter::Core::settingsApplied(std::uint64_t token,
                                          const std::optional<platform::PlatformError>& error) {
  if (!claim(token)) return;
  if (error) {
    failStart(TunnelAdapterError(Case::setNetworkSettings, error->code,
                                 error->domain + ": " + error->message));
    return;
  }
  startEngine();
}

void TunnelAdapter::Core::startEngine() {
  // The provider base owns its descriptor (and closes it when the settings
  // change); the engine gets a duplicate of its own.
  const int shared = provider.tunnelFileDescriptor();
  if (shared < 0) {
    failStart(TunnelAdapterError(Case::cannotLocateTunnelFileDescriptor));
    return;
  }
  UniqueFd duplicate(::fcntl(shared, F_DUPFD_CLOEXEC, 0));
  if (!duplicate) {
    failStart(TunnelAdapterError(Case::cannotLocateTunnelFileDescriptor, errno));
    return;
  }
  int tunError = 0;
  auto tun = engine::LinuxTun::adopt(std::move(duplicate), tunError);
  if (!tun) {
    failStart(TunnelAdapterError(Case::tunnelDevice, -tunError));
    return;
  }
  const std::string tunnelInterface = tun->name();
  log(Level::verbose, "starting the engine");
  try {
    // The service makes the engine's sockets, with larger buffers than this
    // unprivileged process may; the engine makes its own should it not.
    auto bind = std::make_unique<engine::LinuxBind>(
        [&provider = provider](int family) { return provider.udpSocket(family == AF_INET6); });
    device = std::make_unique<engine::Device>(std::move(tun), std::move(bind));
  } catch (const std::exception& e) {
    failStart(TunnelAdapterError(Case::engineStart, 0, e.what()));
    return;
  }
  std::string message;
  int rc = 0;
  {
    const Secret configuration = engineConfiguration(*definition, *endpoint);
    // The set text holds everything the engine needs of the definition: its
    // keys go now, and the text as soon as the engine has read it.
    definition.reset();
    rc = device->ipcSet(configuration.view(), &message);
  }
  if (rc != 0) {
    failStart(TunnelAdapterError(Case::engineConfiguration, -rc, message));
    return;
  }
  rc = device->up();
  if (rc != 0) {
    failStart(TunnelAdapterError(Case::engineStart, -rc));
    return;
  }
  startWatching(tunnelInterface);
  completeStart();
}

void TunnelAdapter::Core::startWatching(const std::string& tunnelInterface) {
  platform::PathMonitorOptions options;
  // The tunnel's own addresses and routes are no change of the network.
  if (!tunnelInterface.empty()) options.ignoredInterfaces.push_back(tunnelInterface);
  const std::uint64_t current = ++watch;
  pathSignature.reset();
  monitor = monitorFactory(
      std::move(options), [weak = weak_from_this(), current](const platform::PathReport& report) {
        std::string signature = platform::pathSignature(report);
        if (auto core = weak.lock()) {
          asio::post(core->queue, [c = core.get(), current, signature = std::move(signature)] {
            c->pathChanged(current, signature);
          });
        }
      });
  if (!monitor) return;
  // The tunnel works without the monitor, only without rebinds.
  if (const int rc = monitor->start(); rc != 0) {
    log(Level::error, "cannot watch the network path: " + std::generic_category().message(-rc));
    monitor.reset();
  }
}

void TunnelAdapter::Core::stopWatching() {
  ++watch;
  // Joins the monitor's worker, which never waits for this queue.
  if (monitor) monitor->stop();
  monitor.reset();
  pathSignature.reset();
}

void TunnelAdapter::Core::pathChanged(std::uint64_t from, const std::string& signature) {
  if (from != watch || state != State::running || !device) return;
  // The first report is the network the engine started on.
  const bool first = !pathSignature;
  if (!first && *pathSignature == signature) return;
  pathSignature = signature;
  if (first) return;
  log(Level::verbose, "the network path changed: rebinding the engine's sockets");
  if (const int rc = device->bindUpdate(); rc != 0) {
    log(Level::error, TunnelAdapterError(Case::engineRebind, -rc).what());
  }
}

void TunnelAdapter::Core::completeStart() {
  state = State::running;
  definition.reset();
  StartCallback callback = std::move(pendingStart);
  pendingStart = nullptr;
  if (callback) callback(std::nullopt);
}

void TunnelAdapter::Core::failStart(const TunnelAdapterError& error) {
  log(Level::error, error.what());
  closeEngine();
  state = State::stopped;
  definition.reset();
  endpoint.reset();
  StartCallback callback = std::move(pendingStart);
  pendingStart = nullptr;
  if (callback) callback(error);
}

void TunnelAdapter::Core::closeEngine() {
  stopWatching();
  // Joins the engine's threads and wipes its keys; this queue is none of them.
  if (device) device->close();
  device.reset();
}

void TunnelAdapter::Core::shutdown() {
  ++waitToken;
  bound.cancel();
  closeEngine();
  state = State::stopped;
  pendingStart = nullptr;
  definition.reset();
  guard.reset();
  queue.stop();
}

TunnelAdapter::TunnelAdapter(platform::NEPacketTunnelProvider& provider, AdapterLogHandler log,
                             Timing timing, PathMonitorFactory monitorFactory,
                             RouteMtuLookup routeMtu)
    : core_(std::make_shared<Core>(provider, std::move(log), timing, std::move(monitorFactory),
                                   std::move(routeMtu))) {
  thread_ = std::thread([core = core_.get()] { core->queue.run(); });
}

TunnelAdapter::TunnelAdapter(platform::NEPacketTunnelProvider& provider, AdapterLogHandler log,
                             Timing timing)
    : TunnelAdapter(
          provider, std::move(log), timing,
          [](platform::PathMonitorOptions options, platform::PathMonitoring::Handler handler) {
            return std::make_unique<platform::PathMonitor>(std::move(options), std::move(handler));
          }) {}

TunnelAdapter::~TunnelAdapter() {
  asio::post(core_->queue, [core = core_.get()] { core->shutdown(); });
  thread_.join();
}

void TunnelAdapter::start(TunnelDefinition definition, StartCallback callback) {
  auto held = std::make_shared<std::optional<TunnelDefinition>>(std::move(definition));
  asio::post(core_->queue, [core = core_.get(), held, callback = std::move(callback)]() mutable {
    TunnelDefinition taken = std::move(**held);
    held->reset();
    core->beginStart(std::move(taken), std::move(callback));
  });
}

void TunnelAdapter::queryRuntime(RuntimeCallback callback) {
  asio::post(core_->queue, [core = core_.get(), callback = std::move(callback)] {
    if (core->state == Core::State::running && core->device) {
      callback(core->device->ipcGet());
    } else {
      callback(std::nullopt);
    }
  });
}

void TunnelAdapter::stop(StopCallback callback) {
  asio::post(core_->queue, [core = core_.get(), callback = std::move(callback)] {
    if (core->state == Core::State::starting) {
      ++core->waitToken;
      core->bound.cancel();
      core->failStart(TunnelAdapterError(Case::stopped));
    }
    core->closeEngine();
    core->state = Core::State::stopped;
    callback(std::nullopt);
  });
}

void TunnelAdapter::bindUpdate(RebindCallback callback) {
  asio::post(core_->queue, [core = core_.get(), callback = std::move(callback)] {
    if (core->state != Core::State::running || !core->device) {
      callback(std::nullopt);
      return;
    }
    const int rc = core->device->bindUpdate();
    if (rc != 0) {
      callback(TunnelAdapterError(Case::engineRebind, -rc));
    } else {
      callback(std::nullopt);
    }
  });
}

void TunnelAdapter::queryHoldsDefinition(std::function<void(bool)> callback) {
  asio::post(core_->queue, [core = core_.get(), callback = std::move(callback)] {
    callback(core->definition.has_value());
  });
}

}  // namespace harbrix
