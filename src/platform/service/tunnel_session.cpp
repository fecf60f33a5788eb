#include "platform/service/tunnel_session.h"

#include <asio/post.hpp>

#include "platform/netext/message_codec.h"
#include "platform/netext/wire_protocol.h"
#include "platform/service/provider_process.h"

namespace harbrix::platform {

using nlohmann::json;

TunnelSession::TunnelSession(asio::io_context& loop, NetworkWorker& worker, Config config,
                             StoredProfile profile, StatusHandler onStatus)
    : loop_(loop),
      config_(std::move(config)),
      profile_(std::move(profile)),
      onStatus_(std::move(onStatus)),
      settings_(std::make_shared<SettingsApplier>(loop, worker, config_.networkFactory, config_.settingsTimeout)),
      stopTimer_(loop) {}

TunnelSession::~TunnelSession() {
  if (channel_) channel_->close();
  killProvider(pid_);
}

void TunnelSession::providerExited() {
  // Reaped: the pid may be reused from now on and must not be signalled.
  pid_ = -1;
  end();
}

NEVPNStatus TunnelSession::status() const {
  switch (state_) {
    case State::starting:
      return NEVPNStatus::connecting;
    case State::running:
      return NEVPNStatus::connected;
    case State::stopping:
    case State::ending:
      return NEVPNStatus::disconnecting;
    case State::ended:
      break;
  }
  return NEVPNStatus::disconnected;
}

// The one place the state changes; reports the status when it changed.
void TunnelSession::moveTo(State next) {
  if (state_ == State::ended || state_ == next) return;
  const NEVPNStatus before = status();
  state_ = next;
  if (onStatus_ && status() != before) onStatus_(*this, status());
}

std::optional<PlatformError> TunnelSession::start(UniqueFd executable, json options) {
  auto process = spawnProvider(executable.get());
  if (!process) {
    wipeJson(options);
    state_ = State::ended;
    return makeError(NEVPNError::connectionFailed, "the provider could not be started");
  }
  pid_ = process->pid;
  channel_ = FramedChannel::create(loop_, process->control.release());
  std::weak_ptr<TunnelSession> weak = weak_from_this();
  channel_->start(
      [weak](json message, int fd) {
        if (auto self = weak.lock()) self->onProviderMessage(std::move(message), fd);
        else if (fd >= 0) ::close(fd);
      },
      [weak](const std::string&) {
        if (auto self = weak.lock()) self->end();
      });
  startId_ = ++nextId_;
  json request = {{"type", wire::kProviderStart}, {"id", startId_}};
  request["options"] = std::move(options);  // moved, never copied: it holds the secret
  if (!channel_->send(std::move(request))) {
    // Too large for a frame: a start that could never complete.
    onStatus_ = nullptr;
    end();
    return makeError(NEVPNError::connectionFailed, "the start options are too large to deliver");
  }
  stopTimer_.expires_after(config_.startTimeout);
  stopTimer_.async_wait([weak](const asio::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (self && self->state_ == State::starting) self->end();
  });
  if (onStatus_) onStatus_(*this, NEVPNStatus::connecting);
  return std::nullopt;
}

void TunnelSession::stop(NEProviderStopReason reason) {
  if (state_ == State::stopping || state_ == State::ending || state_ == State::ended) return;
  moveTo(State::stopping);
  stopId_ = ++nextId_;
  channel_->send({{"type", wire::kProviderStop}, {"id", stopId_}, {"reason", static_cast<int>(reason)}});
  stopTimer_.expires_after(config_.stopTimeout);
  std::weak_ptr<TunnelSession> weak = weak_from_this();
  stopTimer_.async_wait([weak](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->end();
  });
}

void TunnelSession::terminate() { end(); }

void TunnelSession::sendMessage(std::string bytes, bool wantsReply, MessageReply reply) {
  if (state_ == State::ending || state_ == State::ended || !channel_) {
    wipeString(bytes);
    asio::post(loop_, [reply = std::move(reply)] { reply(std::nullopt); });
    return;
  }
  if (!wantsReply) {
    // A notification: no id, so the provider's handler gets no completion.
    channel_->send({{"type", wire::kProviderMessage}, {"data", wire::encodeBase64(bytes)}});
    wipeString(bytes);
    asio::post(loop_, [reply = std::move(reply)] { reply(std::nullopt); });
    return;
  }
  const std::uint64_t id = ++nextId_;
  json request = {{"type", wire::kProviderMessage}, {"id", id}, {"data", wire::encodeBase64(bytes)}};
  wipeString(bytes);
  if (!channel_->send(std::move(request))) {
    asio::post(loop_, [reply = std::move(reply)] { reply(std::nullopt); });
    return;
  }
  pendingMessages_.emplace(id, std::move(reply));
}

void TunnelSession::onProviderMessage(json message, int fd) {
  if (fd >= 0) ::close(fd);  // providers pass no descriptors
  if (auto id = wire::getUnsigned(message, "reply")) {
    if (*id == startId_ && state_ == State::starting) {
      stopTimer_.cancel();
      if (message.contains("error")) end();
      else moveTo(State::running);
      return;
    }
    if (*id == stopId_ && state_ == State::stopping) {
      end();
      return;
    }
    auto it = pendingMessages_.find(*id);
    if (it == pendingMessages_.end()) return;
    auto reply = std::move(it->second);
    pendingMessages_.erase(it);
    std::optional<std::string> data;
    if (auto text = wire::getString(message, "data", kMaxFrameBytes)) data = wire::decodeBase64(*text);
    wipeJson(message);
    reply(std::move(data));
    return;
  }
  const auto type = wire::getString(message, "type");
  const auto id = wire::getUnsigned(message, "id");
  if (type == std::string(wire::kProviderSettings) && id) {
    onSettingsRequest(*id, message);
    return;
  }
  // Anything else from the provider is a broken provider.
  end();
}

void TunnelSession::onSettingsRequest(std::uint64_t id, const json& message) {
  std::optional<TunnelNetworkSettings> settings;
  if (auto it = message.find("settings"); it != message.end() && !it->is_null()) {
    std::string reason;
    settings = wire::settingsFromJson(*it, &reason);
    if (!settings) {
      channel_->send(wire::errorReply(id, makeError(NEVPNError::configurationInvalid, reason)));
      return;
    }
  }
  std::weak_ptr<TunnelSession> weak = weak_from_this();
  settings_->apply(std::move(settings), [weak, id](std::optional<PlatformError> error, UniqueFd fd) {
    auto self = weak.lock();
    if (!self || self->state_ == State::ending || self->state_ == State::ended || !self->channel_) return;
    if (error) self->channel_->send(wire::errorReply(id, *error));
    else self->channel_->send(wire::okReply(id), fd.get());
  });
}

void TunnelSession::end() {
  if (state_ == State::ending || state_ == State::ended) return;
  stopTimer_.cancel();
  if (channel_) channel_->close();
  // Not yet reaped here (the service reaps only after providerExited), so the
  // pid still names this provider.
  killProvider(pid_);
  pid_ = -1;
  auto pending = std::move(pendingMessages_);
  pendingMessages_.clear();
  for (auto& [id, reply] : pending) reply(std::nullopt);
  moveTo(State::ending);
  std::weak_ptr<TunnelSession> weak = weak_from_this();
  settings_->teardown([weak] {
    if (auto self = weak.lock()) self->moveTo(State::ended);
  });
}

}  // namespace harbrix::platform
