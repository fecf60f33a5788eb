/*
 * Drives one tunnel's provider through its life on the service loop: start spawns it and sends the
 * start request, stop sends a stop request, and replies on the framed channel move the session on.
 * Every way out goes through end, which closes the channel, kills the provider, fails pending app
 * messages and asks the SettingsApplier to tear the network down; ended is reached only once that
 * teardown reports back. One timer bounds first the start, then the stop, and every request id
 * comes from one counter, so replies are told apart by id alone. Callbacks hold weak pointers and
 * do nothing once the session is gone.
 */
#include "platform/service/tunnel_session.h"

#include <asio/post.hpp>

#include "platform/netext/message_codec.h"
#include "platform/netext/wire_protocol.h"
#include "platform/service/provider_socket.h"

namespace harbrix::platform {

using nlohmann::json;

TunnelSession::TunnelSession(asio::io_context& loop, NetworkWorker& worker, Config config,
                             StoredProfile profile, StatusHandler onStatus)
    : loop_(loop),
      config_(std::move(config)),
      profile_(std::move(profile)),
      onStatus_(std::move(onStatus)),
      settings_(std::make_shared<SettingsApplier>(loop, worker, config_.networkFactory,
                                                  config_.providerAccount.uid,
                                                  config_.settingsTimeout)),
      stopTimer_(loop) {}

// Destruction without end still kills the provider while pid_ is set; the network teardown then
// comes from SettingsApplier's destructor once settings_ lets go of it.
TunnelSession::~TunnelSession() {
  if (channel_) channel_->close();
  killProvider(pid_);
  if (log_) log_->close();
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
  // Once ended the state never moves, and onStatus_ hears only real status changes: stopping to
  // ending, both disconnecting, reports nothing.
  if (state_ == State::ended || state_ == next) return;
  const NEVPNStatus before = status();
  state_ = next;
  if (onStatus_ && status() != before) onStatus_(*this, status());
}

std::optional<PlatformError> TunnelSession::start(UniqueFd executable,
                                                  std::optional<Secret> options) {
  auto process =
      spawnProvider(executable.get(), config_.providerAccount, config_.kernelRefusesDescriptors);
  if (!process) {
    // Goes straight to ended with no status report; the caller learns of the failure from the
    // returned error.
    state_ = State::ended;
    return makeError(NEVPNError::connectionFailed, "the provider could not be started");
  }
  pid_ = process->pid;
  log_ = ProviderLogRelay::start(loop_, std::move(process->errors), pid_);
  channel_ = FramedChannel::create(loop_, std::move(process->control));
  // When the kernel will not refuse descriptors for this process, the channel is told to refuse
  // them itself, handing them to config_.dispose.
  if (!process->refusesDescriptors) channel_->refuseDescriptors(config_.dispose, true);
  channel_->limitMessages(config_.maxMessageBytes, config_.maxMessageValues);
  std::weak_ptr<TunnelSession> weak = weak_from_this();
  channel_->start(
      // Providers pass no descriptors: one that does ends the session.
      [weak](const json& message, UniqueFd) {
        if (auto self = weak.lock()) self->onProviderMessage(message);
      },
      [weak](const std::string&) {
        if (auto self = weak.lock()) self->end();
      });
  // Ids only grow, so a late reply cannot be taken for a newer request.
  startId_ = ++nextId_;
  if (!channel_->send(wire::request(wire::kProviderStart, startId_), -1,
                      wire::ProviderStartRequest::encode(options))) {
    // Too large for a frame: a start that could never complete.
    onStatus_ = nullptr;
    end();
    return makeError(NEVPNError::connectionFailed, "the start options are too large to deliver");
  }
  // If no start reply arrives within the bound the session ends; the state check skips a timer
  // that fires after the reply moved it on.
  stopTimer_.expires_after(config_.startTimeout);
  stopTimer_.async_wait([weak](const asio::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (self && self->state_ == State::starting) self->end();
  });
  // Reported directly since state_ already is starting, so moveTo would see no change.
  if (onStatus_) onStatus_(*this, NEVPNStatus::connecting);
  return std::nullopt;
}

void TunnelSession::stop(NEProviderStopReason reason) {
  // A second stop, or one after the end began, does nothing; a stop while starting re-arms the
  // shared timer with the stop bound, which aborts the start bound's wait.
  if (state_ == State::stopping || state_ == State::ending || state_ == State::ended) return;
  moveTo(State::stopping);
  stopId_ = ++nextId_;
  channel_->send(
      wire::request(wire::kProviderStop, stopId_, wire::ProviderStopRequest{reason}.encode()));
  stopTimer_.expires_after(config_.stopTimeout);
  std::weak_ptr<TunnelSession> weak = weak_from_this();
  stopTimer_.async_wait([weak](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->end();
  });
}

void TunnelSession::terminate() {
  end();
}

void TunnelSession::sendMessage(Secret bytes, bool wantsReply, MessageReply reply) {
  if (state_ == State::ending || state_ == State::ended || !channel_) {
    // Replies are always posted, never called inline, whether or not the message could be
    // delivered.
    asio::post(loop_, [reply = std::move(reply)] { reply(std::nullopt); });
    return;
  }
  const wire::AppMessage message{std::move(bytes)};
  if (!wantsReply) {
    // A notification: no id, so the provider's handler gets no completion.
    channel_->send(wire::notification(wire::kProviderMessage, message.encode()));
    asio::post(loop_, [reply = std::move(reply)] { reply(std::nullopt); });
    return;
  }
  // A send that fails answers nullopt at once and leaves nothing pending.
  const std::uint64_t id = ++nextId_;
  if (!channel_->send(wire::request(wire::kProviderMessage, id, message.encode()))) {
    asio::post(loop_, [reply = std::move(reply)] { reply(std::nullopt); });
    return;
  }
  pendingMessages_.emplace(id, std::move(reply));
}

void TunnelSession::onProviderMessage(const json& message) {
  const auto envelope = wire::Envelope::decode(message);
  if (auto id = envelope.reply) {
    // A start reply counts only while starting: an error in it ends the session, otherwise it
    // runs; the bound is cancelled either way.
    if (*id == startId_ && state_ == State::starting) {
      stopTimer_.cancel();
      if (envelope.error)
        end();
      else
        moveTo(State::running);
      return;
    }
    // Any reply to the stop, error or not, ends the session.
    if (*id == stopId_ && state_ == State::stopping) {
      end();
      return;
    }
    auto it = pendingMessages_.find(*id);
    // A reply with an unknown id, such as one to a message end already answered, is ignored.
    if (it == pendingMessages_.end()) return;
    auto reply = std::move(it->second);
    pendingMessages_.erase(it);
    std::optional<Secret> data;
    try {
      data = std::move(wire::DataReply::decode(message).data);
    } catch (const DecodingError&) {
      // An unreadable answer is no answer.
    }
    reply(std::move(data));
    return;
  }
  // Requests need an id for their answer; one without an id falls through to end.
  if (envelope.type == wire::kProviderSettings && envelope.id) {
    onSettingsRequest(*envelope.id, message);
    return;
  }
  if (envelope.type == wire::kProviderUdpSocket && envelope.id) {
    onUdpSocketRequest(*envelope.id, message);
    return;
  }
  // Anything else from the provider is a broken provider.
  end();
}

void TunnelSession::onSettingsRequest(std::uint64_t id, const json& message) {
  std::optional<TunnelNetworkSettings> settings;
  try {
    settings = wire::SettingsRequest::decode(message).settings;
  } catch (const DecodingError& error) {
    channel_->send(wire::errorReply(id, makeError(NEVPNError::configurationInvalid, error.what())));
    return;
  }
  std::weak_ptr<TunnelSession> weak = weak_from_this();
  // If the session began ending before the completion runs, no answer is sent.
  settings_->apply(std::move(settings), [weak, id](std::optional<PlatformError> error,
                                                   UniqueFd fd) {
    auto self = weak.lock();
    if (!self || self->state_ == State::ending || self->state_ == State::ended || !self->channel_)
      return;
    if (error)
      self->channel_->send(wire::errorReply(id, *error));
    else
      self->channel_->send(wire::okReply(id), fd.get());
  });
}

void TunnelSession::onUdpSocketRequest(std::uint64_t id, const json& message) {
  std::optional<wire::UdpSocketRequest> request;
  try {
    request = wire::UdpSocketRequest::decode(message);
  } catch (const DecodingError& error) {
    channel_->send(wire::errorReply(id, makeError(NEVPNError::configurationInvalid, error.what())));
    return;
  }
  // Nothing the provider could not make itself but the buffers' size, which
  // is netextd's to choose; the system's bound on all UDP memory holds.
  std::string problem;
  // Made as the provider's uid, so it is owned as if the provider had made it.
  const UniqueFd socket =
      makeProviderUdpSocket(request->ipv6, config_.providerAccount.uid, &problem);
  if (!socket) {
    channel_->send(wire::errorReply(id, makeError(NEVPNError::connectionFailed, problem)));
    return;
  }
  channel_->send(wire::okReply(id), socket.get());
}

void TunnelSession::end() {
  // Idempotent, since exit, timers, bad messages and terminate may each call it.
  if (state_ == State::ending || state_ == State::ended) return;
  stopTimer_.cancel();
  if (channel_) channel_->close();
  // Not yet reaped here (the service reaps only after providerExited), so the
  // pid still names this provider.
  killProvider(pid_);
  pid_ = -1;
  // What it wrote before it ended is still in the pipe.
  if (log_) log_->close();
  // Moved out before replying so a reply that reenters the session finds nothing pending; clear
  // makes the moved-from map certainly empty.
  auto pending = std::move(pendingMessages_);
  pendingMessages_.clear();
  for (auto& [id, reply] : pending) reply(std::nullopt);
  moveTo(State::ending);
  std::weak_ptr<TunnelSession> weak = weak_from_this();
  // ended is reached only after the worker finished the teardown, so disconnected is not reported
  // while the network is still changed.
  settings_->teardown([weak] {
    if (auto self = weak.lock()) self->moveTo(State::ended);
  });
}

}  // namespace harbrix::platform
