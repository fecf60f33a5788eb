// The provider process's side of netextd's control channel: netextd's
// requests become entry-point calls, the provider's completions become replies.

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>

#include "platform/netext/framed_channel.h"
#include "platform/netext/ne_packet_tunnel_provider.h"
#include "platform/netext/wire_options.h"
#include "platform/netext/wire_protocol.h"

namespace harbrix::platform {

namespace {

constexpr int kControlFd = 3;

class ProviderRuntime final : public ProviderHost {
 public:
  asio::io_context loop;

  void attach(NEProvider::Factory factory, int fd) {
    factory_ = std::move(factory);
    channel_ = FramedChannel::create(loop, fd);
    channel_->start([this](nlohmann::json m, int passedFd) { onMessage(std::move(m), passedFd); },
                    [this](const std::string&) { loop.stop(); });
  }

  void applyNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                            std::function<void(std::optional<PlatformError>, int)> completion) override {
    const std::uint64_t id = ++nextId_;
    nlohmann::json request = {{"type", wire::kProviderSettings}, {"id", id}, {"settings", nullptr}};
    if (settings) request["settings"] = wire::toJson(*settings);
    if (!channel_ || !channel_->send(std::move(request))) {
      asio::post(loop, [completion = std::move(completion)] {
        completion(makeError(NEVPNError::connectionFailed, "the service is gone"), -1);
      });
      return;
    }
    pendingSettings_.emplace(id, std::move(completion));
  }

 private:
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
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [this, done, fn = std::move(fn)](auto&&... args) {
      if (done->exchange(true)) return;
      asio::post(loop, [fn, tuple = std::make_tuple(std::forward<decltype(args)>(args)...)]() mutable {
        std::apply(fn, std::move(tuple));
      });
    };
  }

  void reply(nlohmann::json message) {
    if (channel_) channel_->send(std::move(message));
  }

  void onMessage(nlohmann::json message, int fd) {
    if (auto replyTo = wire::getUnsigned(message, "reply")) {
      onSettingsReply(*replyTo, message, fd);
      return;
    }
    if (fd >= 0) ::close(fd);
    const auto type = wire::getString(message, "type").value_or("");
    const auto id = wire::getUnsigned(message, "id");
    if (type == wire::kProviderStart && id) {
      std::optional<TunnelOptions> options;
      if (auto it = message.find("options"); it != message.end()) options = wire::optionsFromJson(*it);
      wipeJson(message);
      provider().startTunnel(std::move(options),
                             onceOnLoop([this, id = *id](std::optional<PlatformError> error) {
                               nlohmann::json r = wire::okReply(id);
                               if (error) r["error"] = wire::toJson(*error);
                               reply(std::move(r));
                             }));
    } else if (type == wire::kProviderStop && id) {
      const auto reason = wire::getInteger(message, "reason", 0, 16).value_or(0);
      provider().stopTunnel(static_cast<NEProviderStopReason>(reason),
                            onceOnLoop([this, id = *id]() { reply(wire::okReply(id)); }));
    } else if (type == wire::kProviderMessage) {
      auto data = wire::getString(message, "data", kMaxFrameBytes);
      std::optional<std::string> bytes = data ? wire::decodeBase64(*data) : std::nullopt;
      wipeJson(message);
      Bytes payload;
      if (bytes) payload.assign(bytes->begin(), bytes->end());
      if (bytes) wipeString(*bytes);
      NEPacketTunnelProvider::MessageCompletion completion;
      if (id) {
        completion = onceOnLoop([this, id = *id](std::optional<Bytes> replyBytes) {
          nlohmann::json r = wire::okReply(id);
          r["data"] = nullptr;
          if (replyBytes) {
            r["data"] = wire::encodeBase64(
                std::string_view(reinterpret_cast<const char*>(replyBytes->data()), replyBytes->size()));
          }
          reply(std::move(r));
        });
      }
      provider().handleAppMessage(std::move(payload), std::move(completion));
    } else {
      wipeJson(message);
      if (id) reply(wire::errorReply(*id, makeError(NetextProtocolError::unknownRequest, "unknown request")));
    }
  }

  void onSettingsReply(std::uint64_t id, const nlohmann::json& message, int fd) {
    auto it = pendingSettings_.find(id);
    if (it == pendingSettings_.end()) {
      if (fd >= 0) ::close(fd);
      return;
    }
    auto completion = std::move(it->second);
    pendingSettings_.erase(it);
    std::optional<PlatformError> error;
    if (auto e = message.find("error"); e != message.end()) {
      error = wire::errorFromJson(*e).value_or(makeError(NEVPNError::configurationInvalid, ""));
    }
    completion(std::move(error), fd);
  }

  NEProvider::Factory factory_;
  std::unique_ptr<NEPacketTunnelProvider> provider_;
  std::shared_ptr<FramedChannel> channel_;
  std::map<std::uint64_t, std::function<void(std::optional<PlatformError>, int)>> pendingSettings_;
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
  if (::fstat(kControlFd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    std::fputs("not started by netextd: no control socket\n", stderr);
    std::_Exit(1);
  }
  std::signal(SIGPIPE, SIG_IGN);
  runtime().attach(std::move(factory), kControlFd);
}

asio::io_context& NEProvider::mainLoop() { return runtime().loop; }

void NEProvider::runMainLoop() {
  auto& loop = runtime().loop;
  auto guard = asio::make_work_guard(loop);
  loop.run();
  // netextd went away: the tunnel is gone with it. Leave without running
  // destructors that engine threads might still race with.
  std::_Exit(0);
}

}  // namespace harbrix::platform
