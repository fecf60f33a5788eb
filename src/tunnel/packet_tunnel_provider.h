#pragma once
// The extension's packet tunnel provider: checks and parses the start option
// kConfigurationOption, has the tunnel adapter run the engine, completes the
// start only after the first handshake (20 seconds at most), answers the
// app's counter requests (kTransferMessage) and stops the tunnel.
//
// Every entry point and every adapter callback continues on the main loop,
// where all of the provider's state lives; nothing here blocks and no lock
// is taken. Work that a later start or stop has overtaken is recognised by the
// generation (and transfer session) it captured and is dropped.
//
// States (the fields below are the whole state):
//   idle       -- no start pending, no transfer session;
//   pending    -- startCompletion_ is held: the adapter starts, or the
//                 handshake probe runs every probeInterval until the deadline;
//   connected  -- transferSession_ is set: the first handshake was seen.
// pending -> connected on a handshake; pending -> idle on codes 3, 4 and 5;
// connected -> idle on stop. Nothing is logged and nothing is written to disk.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/netext/ne_packet_tunnel_provider.h"
#include "tunnel/adapter_log_handler.h"
#include "tunnel/provider_clock.h"
#include "tunnel/tunnel_adapting.h"
#include "tunnel/tunnel_definition.h"

namespace harbrix {

class PacketTunnelProvider final : public platform::NEPacketTunnelProvider {
 public:
  // The start errors the provider reports to the system (never to the app).
  enum class StartError : std::int64_t {
    invalidRequest = 1,  // a start is pending, or no options / no text under kConfigurationOption
    invalidConfiguration = 2,  // envelope, parse error or shape check
    adapterFailed = 3,         // any TunnelAdapterError from the adapter's start
    handshakeTimeout = 4,      // no handshake before the deadline
    stopped = 5,               // stopped while the start was pending
  };
  static constexpr std::string_view errorDomain = "HarbrixVPN";
  static constexpr std::string_view errorText = "VPN tunnel could not start";
  static constexpr std::string_view tunnelName = "Harbrix";

  struct Timing {
    std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(20);
    std::chrono::steady_clock::duration probeInterval = std::chrono::milliseconds(500);
  };

  // Creates the adapter on first use, with the provider and a log handler.
  using AdapterFactory =
      std::function<std::unique_ptr<TunnelAdapting>(PacketTunnelProvider&, AdapterLogHandler)>;

  // The extension's provider: the real TunnelAdapter, the steady clock.
  explicit PacketTunnelProvider(asio::io_context& mainLoop);
  // `clock` may be null (the steady clock on the main loop).
  PacketTunnelProvider(asio::io_context& mainLoop, AdapterFactory makeAdapter,
                       std::shared_ptr<ProviderClock> clock, Timing timing);
  ~PacketTunnelProvider() override;

  void startTunnel(std::optional<platform::TunnelOptions> options,
                   StartCompletion completion) override;
  void stopTunnel(platform::NEProviderStopReason reason, StopCompletion completion) override;
  void handleAppMessage(platform::Bytes message, MessageCompletion completion) override;

  // Called on the main loop with each definition a start accepts, before
  // the adapter gets it: where the extension gives up what that definition
  // does not need.
  using DefinitionAccepted = std::function<void(const TunnelDefinition&)>;
  void onDefinitionAccepted(DefinitionAccepted hook) { definitionAccepted_ = std::move(hook); }

  // Read on the main loop.
  std::int64_t generation() const noexcept { return generation_; }
  const std::optional<std::string>& transferSession() const noexcept { return transferSession_; }
  bool startPending() const noexcept { return static_cast<bool>(startCompletion_); }

  // The start error of `code`.
  static platform::PlatformError fail(StartError code);

 private:
  TunnelAdapting& adapter();
  StartCompletion takeStartCompletion();

  void beginStart(std::optional<platform::TunnelOptions> options, StartCompletion completion);
  void adapterStarted(std::int64_t generation, const std::optional<TunnelAdapterError>& error);
  // One probe of the engine's runtime text.
  void checkHandshake(std::int64_t generation, ProviderClock::TimePoint deadline);
  void handshakeProbed(std::int64_t generation, ProviderClock::TimePoint deadline,
                       const std::optional<Secret>& runtime);
  void answerCounters(std::int64_t generation, const std::string& session,
                      const std::optional<Secret>& runtime, const MessageCompletion& completion);

  AdapterFactory makeAdapter_;
  std::shared_ptr<ProviderClock> clock_;
  Timing timing_;
  DefinitionAccepted definitionAccepted_;

  // Main loop only.
  std::unique_ptr<TunnelAdapting> adapter_;
  std::int64_t generation_ = 0;
  std::optional<std::string> transferSession_;
  StartCompletion startCompletion_;
};

// True when a line of the runtime text is "last_handshake_time_sec=<n>" with
// n a decimal 64-bit signed integer above 0.
bool runtimeShowsHandshake(std::string_view runtime) noexcept;

// A new random (version 4) UUID in its upper-case text form.
std::string makeSessionIdentifier();

}  // namespace harbrix
