#pragma once
// The tunnel adapter: runs the engine for the packet tunnel provider.
//
// Start, on the adapter's queue:
//   1. resolve the peer's endpoint (an address as it is; a host name with the
//      system resolver on a helper thread, bounded by resolveTimeout);
//   2. derive the network settings from the definition (when it sets no
//      MTU, from the MTU of the route towards the resolved endpoint, looked
//      up for a socket of this process's account: the route the engine's
//      datagrams will take) and apply them through the provider's
//      setTunnelNetworkSettings (settingsTimeout);
//   3. take the TUN descriptor the service handed over (a duplicate, so the
//      engine owns its copy);
//   4. configure the engine with the definition's keys and the resolved
//      endpoint, and bring it up.
// While the engine runs, a path monitor watches the network, blind to the
// tunnel's own device. Its first report is only recorded; each later report
// whose signature differs rebinds the engine's sockets (bindUpdate) and does
// nothing else. The monitor stops with the engine.
//
// Threads: one serial queue of its own (an Asio loop on a thread), where all
// of the adapter's state lives and every callback runs; the engine runs its
// own threads, the path monitor its worker (whose reports hop to the queue).
// Public members may be called from any thread.
//
// States: stopped (no engine) -> starting (steps 1-4; each wait carries a
// token, and stop or a bound firing takes it) -> running (engine up) ->
// stopped. A failed start returns to stopped with the engine closed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "engine/endpoint.h"
#include "platform/netext/ne_packet_tunnel_provider.h"
#include "platform/pathmonitor/path_monitoring.h"
#include "tunnel/adapter_log_handler.h"
#include "tunnel/route_mtu.h"
#include "tunnel/tunnel_adapting.h"

namespace harbrix {

class TunnelAdapter final : public TunnelAdapting {
 public:
  struct Timing {
    std::chrono::steady_clock::duration resolveTimeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration settingsTimeout = std::chrono::seconds(5);
  };
  using RebindCallback = std::function<void(std::optional<TunnelAdapterError>)>;
  // Makes the monitor that watches the network path while the engine runs
  // (a PathMonitor unless a test hands in its own).
  using PathMonitorFactory = std::function<std::unique_ptr<platform::PathMonitoring>(
      platform::PathMonitorOptions, platform::PathMonitoring::Handler)>;
  // The MTU of the route towards an endpoint for packets of a socket that a
  // uid owns, nothing when none can be told (routeMtuTowards unless a test
  // hands in its own). Runs on the adapter's queue; it must not block for long.
  using RouteMtuLookup =
      std::function<std::optional<std::uint32_t>(const engine::Endpoint&, std::uint32_t)>;

  // `provider` applies the network settings and holds the TUN descriptor; it
  // must outlive the adapter.
  TunnelAdapter(platform::NEPacketTunnelProvider& provider, AdapterLogHandler log, Timing timing,
                PathMonitorFactory monitorFactory, RouteMtuLookup routeMtu = routeMtuTowards);
  TunnelAdapter(platform::NEPacketTunnelProvider& provider, AdapterLogHandler log, Timing timing);
  TunnelAdapter(platform::NEPacketTunnelProvider& provider, AdapterLogHandler log)
      : TunnelAdapter(provider, std::move(log), Timing{}) {}
  // Closes the engine and joins the queue; callbacks still owed are dropped.
  ~TunnelAdapter() override;
  TunnelAdapter(const TunnelAdapter&) = delete;
  TunnelAdapter& operator=(const TunnelAdapter&) = delete;

  void start(TunnelDefinition definition, StartCallback callback) override;
  // The engine's "get" text while it runs, else nothing.
  void queryRuntime(RuntimeCallback callback) override;
  // Closes the engine (and ends a start in progress with `stopped`). The
  // network settings stay: the service removes them when the provider's
  // stop completes.
  void stop(StopCallback callback) override;
  // After a network path change: rebinds the engine's sockets on the same
  // port, nothing else. No error when the engine is not running.
  void bindUpdate(RebindCallback callback);
  // Whether the adapter holds a tunnel definition, and so its keys: from a
  // start until the engine has read its configuration, or the start failed.
  void queryHoldsDefinition(std::function<void(bool)> callback);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace harbrix
