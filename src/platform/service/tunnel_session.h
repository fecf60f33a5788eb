#pragma once
// One running tunnel: its provider process, the control channel to it, the
// network settings it asked for, and the connection status that follows them.
//
//   starting     provider spawned, start sent; status connecting
//   running      the provider completed its start without error; status connected
//   stopping     stop sent; waiting for its completion or the stop bound; status disconnecting
//   ending       provider gone; waiting for the network teardown; status disconnecting
//   ended        network torn down; status disconnected (final)
//
// A start error, a provider that exits, crashes or writes garbage, and the start
// and stop bounds all end the session. Disconnected is reported only once the network is
// back as it was. All members run on the service loop.

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/netext/framed_channel.h"
#include "platform/netext/message_codec.h"
#include "platform/netext/ne_vpn_status.h"
#include "platform/netext/platform_error.h"
#include "platform/service/profile_store.h"
#include "platform/service/provider_log.h"
#include "platform/service/provider_process.h"
#include "platform/service/settings_applier.h"
#include "shared/secret.h"
#include "shared/unique_fd.h"

namespace harbrix::platform {

class TunnelSession : public std::enable_shared_from_this<TunnelSession> {
 public:
  enum class State { starting, running, stopping, ending, ended };

  struct Config {
    std::chrono::milliseconds stopTimeout{5000};
    std::chrono::milliseconds settingsTimeout{5000};
    std::chrono::milliseconds startTimeout{60000};
    TunnelNetworkBackendFactory networkFactory;
    ProviderAccount providerAccount;
    // Whether the kernel may refuse descriptors the provider sends, and where
    // those it cannot refuse go instead of being closed on the loop.
    bool kernelRefusesDescriptors = true;
    std::function<void(UniqueFd)> dispose;
    // The most a message from the provider may weigh, in bytes and in JSON
    // values: it runs as an account of its own and is held to what a client
    // but root may send.
    std::size_t maxMessageBytes = kMaxFrameBytes;
    std::size_t maxMessageValues = kMaxJsonValues;
  };
  using StatusHandler = std::function<void(TunnelSession&, NEVPNStatus)>;
  using MessageReply = std::function<void(std::optional<Secret>)>;

  TunnelSession(asio::io_context& loop, NetworkWorker& worker, Config config, StoredProfile profile,
                StatusHandler onStatus);
  ~TunnelSession();

  // Spawns the provider and sends it the start options, the JSON text the
  // app sent, unread (none: null); an error when it cannot be started or the
  // options cannot be delivered.
  std::optional<PlatformError> start(UniqueFd executable, std::optional<Secret> options);
  void stop(NEProviderStopReason reason);
  // Ends at once: the provider is killed and the network torn down.
  void terminate();
  // The service reaped the provider's process.
  void providerExited();
  // Relays an app message; the reply is nullopt when the provider gives none or
  // ends, and at once when the app wants no reply (the provider then gets no
  // completion handler).
  void sendMessage(Secret bytes, bool wantsReply, MessageReply reply);

  NEVPNStatus status() const;
  State state() const { return state_; }
  const StoredProfile& profile() const { return profile_; }
  pid_t providerPid() const { return pid_; }

 private:
  void moveTo(State next);
  void onProviderMessage(const nlohmann::json& message);
  void onSettingsRequest(std::uint64_t id, const nlohmann::json& message);
  // A UDP socket with larger buffers than the provider may make (provider_socket.h).
  void onUdpSocketRequest(std::uint64_t id, const nlohmann::json& message);
  void end();

  asio::io_context& loop_;
  Config config_;
  StoredProfile profile_;
  StatusHandler onStatus_;
  State state_ = State::starting;
  pid_t pid_ = -1;
  std::shared_ptr<FramedChannel> channel_;
  std::shared_ptr<ProviderLogRelay> log_;  // the provider's standard error
  std::shared_ptr<SettingsApplier> settings_;
  asio::steady_timer stopTimer_;  // the bound of the start, then of the stop
  std::uint64_t nextId_ = 0;
  std::uint64_t startId_ = 0;
  std::uint64_t stopId_ = 0;
  std::map<std::uint64_t, MessageReply> pendingMessages_;
};

}  // namespace harbrix::platform
