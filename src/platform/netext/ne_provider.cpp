// The provider process's side of netextd's control channel: netextd's
// requests become entry-point calls, the provider's completions become replies.

#include <sys/stat.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>

#include "platform/netext/framed_channel.h"
#include "platform/netext/ne_packet_tunnel_provider.h"
#include "platform/netext/tunnel_options.h"
#include "platform/netext/wire_protocol.h"

namespace harbrix::platform {

namespace {

// netextd hands the extension its control socket on this descriptor.
constexpr int kControlFd = 3;

// Joins netextd's channel to the process's one provider. Requests from netextd become entry-point
// calls, and the provider's own needs (settings, UDP sockets) become outgoing requests whose
// replies are matched by id.
class ProviderRuntime final : public ProviderHost {
 public:
  asio::io_context loop;

  void attach(NEProvider::Factory factory, UniqueFd socket) {
    factory_ = std::move(factory);
    channel_ = FramedChannel::create(loop, std::move(socket));
    // A channel error stops the loop, which makes runMainLoop end the process.
    channel_->start(
        [this](const nlohmann::json& m, UniqueFd passedFd) { onMessage(m, std::move(passedFd)); },
        [this](const std::string&) { loop.stop(); });
  }

  void applyNetworkSettings(
      std::optional<TunnelNetworkSettings> settings,
      std::function<void(std::optional<PlatformError>, UniqueFd)> completion) override {
    // Both request kinds share one counter starting at 1; an id only has to be unique among
    // pendingReplies_.
    const std::uint64_t id = ++nextId_;
    const wire::SettingsRequest request{std::move(settings)};
    if (!channel_ ||
        !channel_->send(wire::request(wire::kProviderSettings, id, request.encode()))) {
      // The failure is posted, not called inline, so the completion never runs inside the caller's
      // own call, just as on the reply path.
      asio::post(loop, [completion = std::move(completion)] {
        completion(makeError(NEVPNError::connectionFailed, "the service is gone"), UniqueFd());
      });
      return;
    }
    // Completed by onReply when a reply from netextd carries this id.
    pendingReplies_.emplace(id, std::move(completion));
  }

  void makeUdpSocket(
      bool ipv6, std::function<void(std::optional<PlatformError>, UniqueFd)> completion) override {
    const std::uint64_t id = ++nextId_;
    if (!channel_ || !channel_->send(wire::request(wire::kProviderUdpSocket, id,
                                                   wire::UdpSocketRequest{ipv6}.encode()))) {
      asio::post(loop, [completion = std::move(completion)] {
        completion(makeError(NEVPNError::connectionFailed, "the service is gone"), UniqueFd());
      });
      return;
    }
    pendingReplies_.emplace(id, std::move(completion));
  }

 private:
  // Created on netextd's first request, so the factory runs on the loop and host_ is set before
  // any entry point runs.
  NEPacketTunnelProvider& provider() {
    if (!provider_) {
      provider_ = factory_(loop);
      provider_->attachHost(this);
    }
    return *provider_;
  }

  // Completions may run on any thread and more than once by mistake: each
  // reply is posted to the loop and sent at most once.
  template <typename Fn>
  auto onceOnLoop(Fn fn) {
    // The flag is shared by every copy of the returned callable, so a copy called later still
    // counts as the second call.
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [this, done, fn = std::move(fn)](auto&&... args) {
      // The first call wins; any later one returns without sending.
      if (done->exchange(true)) return;
      asio::post(loop,
                 [fn, tuple = std::make_tuple(std::forward<decltype(args)>(args)...)]() mutable {
                   std::apply(fn, std::move(tuple));
                 });
    };
  }

  void reply(nlohmann::json message) {
    // A reply made before a channel exists is dropped.
    if (channel_) channel_->send(std::move(message));
  }

  void onMessage(const nlohmann::json& message, UniqueFd fd) {
    const auto envelope = wire::Envelope::decode(message);
    // A message with a reply field answers one of this runtime's own requests, and any passed
    // descriptor (TUN device or UDP socket) goes to that request's completion.
    if (envelope.reply) {
      onReply(*envelope.reply, envelope.error, std::move(fd));
      return;
    }
    const auto type = envelope.type.value_or("");
    const auto id = envelope.id;
    // Start and stop need an id to answer; without one they are ignored, as is an unknown request
    // without an id.
    if (type == wire::kProviderStart && id) {
      provider().startTunnel(wire::ProviderStartRequest::decode(message).options,
                             onceOnLoop([this, id = *id](std::optional<PlatformError> error) {
                               reply(error ? wire::errorReply(id, *error) : wire::okReply(id));
                             }));
    } else if (type == wire::kProviderStop && id) {
      const auto stop = wire::ProviderStopRequest::decode(message);
      provider().stopTunnel(stop.reason,
                            onceOnLoop([this, id = *id]() { reply(wire::okReply(id)); }));
    } else if (type == wire::kProviderMessage) {
      const auto data = wire::AppMessage::decode(message).data;
      Bytes payload(data.bytes().begin(), data.bytes().end());
      NEPacketTunnelProvider::MessageCompletion completion;
      // Without an id the app wants no reply, so the completion stays empty, as handleAppMessage
      // expects.
      if (id) {
        completion = onceOnLoop([this, id = *id](std::optional<Bytes> replyBytes) {
          wire::DataReply r;
          // A nullopt reply leaves r.data unset; reply bytes are copied into a Secret.
          if (replyBytes) r.data = Secret(std::span<const std::uint8_t>(*replyBytes));
          reply(wire::okReply(id, r.encode()));
        });
      }
      provider().handleAppMessage(std::move(payload), std::move(completion));
    } else if (id) {
      // An unknown request that has an id gets an error reply, so netextd is not left waiting.
      reply(
          wire::errorReply(*id, makeError(NetextProtocolError::unknownRequest, "unknown request")));
    }
  }

  void onReply(std::uint64_t id, std::optional<PlatformError> error, UniqueFd fd) {
    auto it = pendingReplies_.find(id);
    // An unknown or already answered id is ignored.
    if (it == pendingReplies_.end()) return;
    auto completion = std::move(it->second);
    // The entry is erased before the call, so a completion that starts another request adds to the
    // map without touching this entry.
    pendingReplies_.erase(it);
    completion(std::move(error), std::move(fd));
  }

  NEProvider::Factory factory_;
  std::unique_ptr<NEPacketTunnelProvider> provider_;
  std::shared_ptr<FramedChannel> channel_;
  // The settings' and the sockets' requests, by id.
  std::map<std::uint64_t, std::function<void(std::optional<PlatformError>, UniqueFd)>>
      pendingReplies_;
  std::uint64_t nextId_ = 0;
};

ProviderRuntime& runtime() {
  // Lives until _exit: the provider's engine threads may still post to it.
  static ProviderRuntime* instance = new ProviderRuntime;
  return *instance;
}

}  // namespace

void NEProvider::startSystemExtensionMode(Factory factory) {
  struct stat st {};
  // Anything at descriptor 3 other than a socket, or nothing at all, means the process was not
  // started by netextd.
  if (::fstat(kControlFd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    std::fputs("not started by netextd: no control socket\n", stderr);
    std::_Exit(1);
  }
  // Writing to a closed control socket would raise SIGPIPE and kill the process; with it ignored,
  // the write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  runtime().attach(std::move(factory), UniqueFd(kControlFd));
}

asio::io_context& NEProvider::mainLoop() {
  return runtime().loop;
}

void NEProvider::runMainLoop() {
  auto& loop = runtime().loop;
  // The guard keeps run() from returning while the queue is empty; only loop.stop(), from the
  // channel's error handler, ends it.
  auto guard = asio::make_work_guard(loop);
  loop.run();
  // netextd went away: the tunnel is gone with it. Leave without running
  // destructors that engine threads might still race with.
  std::_Exit(0);
}

}  // namespace harbrix::platform
