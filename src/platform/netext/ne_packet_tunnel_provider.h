#pragma once
// Provider side of the VPN service: the base class a packet-tunnel extension
// derives from, and the process entry that connects it to netextd.
//
// netextd starts the extension's executable with its control socket on file
// descriptor 3. `NEProvider::startSystemExtensionMode` attaches to it and
// `NEProvider::runMainLoop` runs the single-threaded Asio loop (the provider's
// main queue) until netextd goes away; it never returns. netextd asks the
// provider to start, stop and answer app messages; every entry point runs on
// the main loop. Completion handlers may be called from any thread: the base
// class marshals them onto the main loop before anything is sent.

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/netext/ne_vpn_status.h"
#include "platform/netext/network_settings.h"
#include "platform/netext/platform_error.h"
#include "platform/netext/tunnel_options.h"
#include "shared/unique_fd.h"

namespace harbrix::platform {

using Bytes = std::vector<std::uint8_t>;

// What the base class needs from whoever hosts the provider: netextd's control
// channel in the extension, a fake in tests. Called on the main loop only.
class ProviderHost {
 public:
  virtual ~ProviderHost() = default;
  // Applies the settings (nullopt clears them). On success the completion
  // gets the TUN file descriptor; else the error.
  virtual void applyNetworkSettings(
      std::optional<TunnelNetworkSettings> settings,
      std::function<void(std::optional<PlatformError>, UniqueFd tun)> completion) = 0;
  // A UDP socket (IPv6 or IPv4), not yet bound, whose buffers the service
  // made larger than the provider may; the completion gets it, or an error.
  // The default has none to give.
  virtual void makeUdpSocket(
      bool ipv6, std::function<void(std::optional<PlatformError>, UniqueFd socket)> completion);
};

class NEPacketTunnelProvider {
 public:
  using StartCompletion = std::function<void(std::optional<PlatformError>)>;
  using StopCompletion = std::function<void()>;
  // An absent reply (nullopt) and an empty one are both "nothing" to the app.
  using MessageCompletion = std::function<void(std::optional<Bytes>)>;
  using SettingsCompletion = std::function<void(std::optional<PlatformError>)>;

  explicit NEPacketTunnelProvider(asio::io_context& mainLoop);
  virtual ~NEPacketTunnelProvider();
  NEPacketTunnelProvider(const NEPacketTunnelProvider&) = delete;
  NEPacketTunnelProvider& operator=(const NEPacketTunnelProvider&) = delete;

  // Entry points, called by the host on the main loop. `options` is nullopt
  // when the app gave none; its texts wipe themselves when they go. The
  // completion must be called exactly once.
  virtual void startTunnel(std::optional<TunnelOptions> options, StartCompletion completion) = 0;
  virtual void stopTunnel(NEProviderStopReason reason, StopCompletion completion) = 0;
  // `completion` is empty when the app wants no reply. The default replies nothing.
  virtual void handleAppMessage(Bytes message, MessageCompletion completion);

  // Asks the service to configure the tunnel interface. Safe from any thread;
  // completes on the main loop with no error once the settings are in place, after which
  // `tunnelFileDescriptor()` is the TUN device. Settings not applied within
  // 5 seconds fail. nullopt removes the settings and closes the descriptor.
  void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                SettingsCompletion completion);
  // A UDP socket (IPv6 or IPv4) from the service, not yet bound, with larger
  // buffers than the provider could give one (see ProviderHost); none when
  // it gives none within `bound`. Waits for the main loop: call it from any
  // other thread (on the main loop's own it returns none at once).
  UniqueFd udpSocket(bool ipv6, std::chrono::milliseconds bound = std::chrono::seconds(2));
  // The TUN device's file descriptor, or -1 before settings were applied.
  // Owned by the provider base: dup() it to keep it beyond the settings.
  // Safe from any thread.
  int tunnelFileDescriptor() const { return tunFd_.load(); }

  asio::io_context& mainLoop() { return loop_; }
  // Runs `work` on the main loop; safe from any thread.
  void dispatchMain(std::function<void()> work);
  // Runs `work` on the main loop after `delay`; safe from any thread.
  void dispatchMainAfter(std::chrono::steady_clock::duration delay, std::function<void()> work);

  // Used by the host (netextd's channel, or a test) to connect the provider.
  // Not owned; set on the main loop before the first entry point.
  void attachHost(ProviderHost* host) { host_ = host; }

 private:
  void replaceTunFd(int fd);

  asio::io_context& loop_;
  ProviderHost* host_ = nullptr;
  std::atomic<int> tunFd_{-1};
};

class NEProvider {
 public:
  using Factory = std::function<std::unique_ptr<NEPacketTunnelProvider>(asio::io_context&)>;

  // Attaches to netextd's control socket (fd 3) and registers the factory
  // that creates the process's one provider when netextd first asks for it.
  // Ends the process with status 1 when there is no control socket.
  static void startSystemExtensionMode(Factory factory);
  // Runs the main loop; ends the process when netextd closes the control
  // socket. Never returns.
  [[noreturn]] static void runMainLoop();
  // The process's main loop (valid after startSystemExtensionMode).
  static asio::io_context& mainLoop();
};

}  // namespace harbrix::platform
