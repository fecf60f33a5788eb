#pragma once
// What the packet tunnel provider needs of its tunnel adapter: the seam
// between the provider's start/stop logic and the engine. TunnelAdapter is
// the real one; the provider's tests use a fake.
//
// Every operation returns at once and calls its callback exactly once, later,
// on the adapter's own serial queue (never inside the call, never on the
// provider's main loop). Callers hop back to their own loop.

#include <functional>
#include <optional>
#include <string>

#include "shared/secret.h"
#include "tunnel/tunnel_adapter_error.h"
#include "tunnel/tunnel_definition.h"

namespace harbrix {

class TunnelAdapting {
 public:
  using StartCallback = std::function<void(std::optional<TunnelAdapterError>)>;
  // The engine's runtime text ("key=value" lines ending in "errno=0"), or
  // nothing while the engine is not running. The text holds key material.
  using RuntimeCallback = std::function<void(std::optional<Secret>)>;
  using StopCallback = std::function<void(std::optional<TunnelAdapterError>)>;

  virtual ~TunnelAdapting() = default;

  // Resolves the endpoint, applies the tunnel's network settings and starts
  // the engine on the tunnel device. No error once the engine runs.
  virtual void start(TunnelDefinition definition, StartCallback callback) = 0;
  virtual void queryRuntime(RuntimeCallback callback) = 0;
  // Turns the engine off (ending a start in progress with `stopped`).
  // Idempotent: stopping an adapter that never started succeeds.
  virtual void stop(StopCallback callback) = 0;
};

}  // namespace harbrix
