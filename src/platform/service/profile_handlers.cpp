// netextd's handlers of profile and tunnel requests: load, save, remove,
// start, stop and app messages, and the status events of the one tunnel.

#include <asio/post.hpp>

#include "platform/netext/wire_protocol.h"
#include "platform/service/netext_service.h"

namespace harbrix::platform {

using nlohmann::json;

// Only the profile of the session held in tunnel_ takes that session's status; every other profile
// reads as disconnected.
NEVPNStatus NetextService::statusOf(const std::string& identifier) const {
  if (tunnel_ && tunnel_->profile().identifier == identifier) return tunnel_->status();
  return NEVPNStatus::disconnected;
}

wire::ProfileRecord NetextService::profileRecord(const StoredProfile& profile) const {
  // Copies the stored record, then sets the identifier and the live status on the copy; the stored
  // profile is const and stays untouched.
  wire::ProfileRecord out = profile.record;
  out.identifier = profile.identifier;
  out.status = statusOf(profile.identifier);
  return out;
}

void NetextService::handleProfileRequest(Client& c, std::string_view type, std::uint64_t id,
                                         const json& message) {
  // Profiles are owned by uid and app identifier together, so a client that has not sent hello has
  // no owner to look them up by.
  if (!c.appIdentifier) {
    replyError(c, id, makeError(NetextProtocolError::notPermitted, "say hello first"));
    return;
  }
  const ProfileOwner owner{c.uid, *c.appIdentifier};
  if (type == wire::kLoadAll) {
    wire::ProfilesReply r;
    for (const auto& p : profiles_.profilesOf(owner)) r.profiles.push_back(profileRecord(p));
    reply(c, wire::okReply(id, r.encode()));
    return;
  }
  if (type == wire::kSave) {
    handleSave(c, owner, id, message);
    return;
  }
  // The rest name a profile, which must be the caller's own: another uid's
  // profile is indistinguishable from one that does not exist.
  const auto identifier = wire::IdentifierRequest::decode(message).identifier;
  auto profile = profiles_.find(owner, identifier);
  if (!profile) {
    replyError(c, id, makeError(NEVPNError::configurationInvalid, "no such profile"));
    return;
  }
  // Whether the held tunnel session, in whatever state, belongs to this profile.
  const bool ours = tunnel_ && tunnel_->profile().identifier == profile->identifier;
  if (type == wire::kLoad) {
    reply(c, wire::okReply(id, wire::ProfileReply{profileRecord(*profile)}.encode()));
  } else if (type == wire::kRemove) {
    // The tunnel is terminated before the profile is removed, and is terminated even if the
    // removal then fails.
    if (ours) tunnel_->terminate();
    if (auto error = profiles_.remove(owner, identifier)) {
      replyError(c, id, *error);
      return;
    }
    // Broadcast only after a successful removal: each connection of the owner that said hello
    // hears the profile is now invalid.
    broadcastStatus(*profile, NEVPNStatus::invalid);
    reply(c, wire::okReply(id));
  } else if (type == wire::kStart) {
    handleStart(c, id, *profile, wire::StartRequest::decode(message));
  } else if (type == wire::kStop) {
    // Stopping a profile whose tunnel is not held is not an error; the reply is ok either way.
    if (ours) tunnel_->stop(NEProviderStopReason::userInitiated);
    reply(c, wire::okReply(id));
  } else if (type == wire::kSendMessage) {
    handleSendMessage(c, id, ours, wire::SendMessageRequest::decode(message));
  }
}

void NetextService::handleSave(Client& c, const ProfileOwner& owner, std::uint64_t id,
                               const json& message) {
  std::optional<wire::SaveRequest> request;
  // Decoded here rather than left to throw, so a malformed profile is answered
  // configurationInvalid, not the malformedMessage that onMessage would send.
  try {
    request = wire::SaveRequest::decode(message);
  } catch (const DecodingError& error) {
    replyError(c, id, makeError(NEVPNError::configurationInvalid, error.what()));
    return;
  }
  PlatformError error;
  auto stored = profiles_.save(owner, std::move(request->profile), &error);
  if (!stored) {
    replyError(c, id, error);
    return;
  }
  reply(c, wire::okReply(id, wire::ProfileReply{profileRecord(*stored)}.encode()));
}

void NetextService::handleSendMessage(Client& c, std::uint64_t id, bool ours,
                                      wire::SendMessageRequest request) {
  // A session that is ending or ended takes no messages; the caller still gets an ok reply with
  // empty data.
  const bool running = ours && tunnel_->state() != TunnelSession::State::ending &&
                       tunnel_->state() != TunnelSession::State::ended;
  if (!running) {
    reply(c, wire::okReply(id, wire::DataReply{}.encode()));
    return;
  }
  // The serial, not the reference, is kept: the client may be dropped before the provider answers,
  // and client(serial) then finds none and the answer is discarded.
  const std::uint64_t serial = c.serial;
  tunnel_->sendMessage(std::move(request.data), request.wantsReply,
                       [this, serial, id](std::optional<Secret> answer) {
                         if (Client* target = client(serial)) {
                           reply(*target,
                                 wire::okReply(id, wire::DataReply{std::move(answer)}.encode()));
                         }
                       });
}

void NetextService::handleStart(Client& c, std::uint64_t id, const StoredProfile& profile,
                                wire::StartRequest request) {
  // An ended session counts as no tunnel, so a new start replaces it; a session in any other state
  // blocks a new one.
  if (tunnel_ && tunnel_->state() != TunnelSession::State::ended) {
    const auto state = tunnel_->state();
    const bool goingDown =
        state == TunnelSession::State::stopping || state == TunnelSession::State::ending;
    // Starting the profile that is already starting or up is answered ok without creating a second
    // session.
    if (tunnel_->profile().identifier == profile.identifier && !goingDown) {
      reply(c, wire::okReply(id));  // already up or on its way
    } else if (goingDown) {
      replyError(c, id, makeError(NEVPNError::connectionFailed, "the tunnel is still stopping"));
    } else {
      replyError(c, id, makeError(NEVPNError::connectionFailed, "another tunnel is running"));
    }
    return;
  }
  if (!profile.record.enabled) {
    replyError(c, id, makeError(NEVPNError::configurationDisabled, "the profile is not enabled"));
    return;
  }
  const auto provider =
      profile.record.protocol ? profile.record.protocol->providerBundleIdentifier : std::string();
  // The provider executable is opened and checked before the provider account, so a missing or
  // unfit extension is reported first.
  auto executable = registry_.openExecutable(provider);
  if (auto* error = std::get_if<PlatformError>(&executable)) {
    replyError(c, id, *error);
    return;
  }
  if (!providerAccount_) {
    replyError(c, id, makeError(NEVPNError::connectionFailed, providerAccountProblem_));
    return;
  }
  // maxMessageBytes and maxMessageValues reuse the client request limits for the provider's
  // messages.
  const TunnelSession::Config config{.stopTimeout = options_.stopTimeout,
                                     .settingsTimeout = options_.settingsTimeout,
                                     .startTimeout = options_.startTimeout,
                                     .networkFactory = networkFactory_,
                                     .providerAccount = *providerAccount_,
                                     .kernelRefusesDescriptors = kernelRefusesDescriptors_,
                                     .dispose = disposer_.disposer(),
                                     .maxMessageBytes = kMaxRequestBytes,
                                     .maxMessageValues = kMaxRequestValues};
  // The session is stored before start; if start fails it is dropped again and the error answered,
  // leaving no tunnel held.
  tunnel_ = std::make_shared<TunnelSession>(
      loop_, worker_, config, profile,
      [this](TunnelSession& s, NEVPNStatus status) { onTunnelStatus(s, status); });
  if (auto error =
          tunnel_->start(std::move(std::get<UniqueFd>(executable)), std::move(request.options))) {
    tunnel_.reset();
    replyError(c, id, *error);
    return;
  }
  // Ok answers the start request only; progress of the connection reaches the owner as status
  // events through onTunnelStatus.
  reply(c, wire::okReply(id));
}

void NetextService::broadcastStatus(const StoredProfile& profile, NEVPNStatus status) {
  const json event =
      wire::event(wire::kStatusEvent, wire::StatusEvent{profile.identifier, status}.encode());
  // Only the owner's connections hear of its profiles.
  for (auto& [serial, c] : clients_) {
    // A connection matches only with the same uid and app identifier; one that has not sent hello
    // has no identifier and never matches.
    if (c.uid == profile.owner.uid && c.appIdentifier == profile.owner.appIdentifier)
      c.channel->send(event);
  }
}

void NetextService::onTunnelStatus(TunnelSession& session, NEVPNStatus status) {
  // A removed profile's connection was already reported invalid; the end of
  // its tunnel must not bring it back as merely disconnected.
  if (profiles_.find(session.profile().owner, session.profile().identifier)) {
    broadcastStatus(session.profile(), status);
  }
  // Only the session still held is released; moving tunnel_ into a posted handler frees it after
  // the session's own call has returned.
  if (status == NEVPNStatus::disconnected && tunnel_.get() == &session) {
    // Released after this call returns: the session is still on the stack.
    asio::post(loop_, [keep = std::move(tunnel_)] {});
  }
}

}  // namespace harbrix::platform
