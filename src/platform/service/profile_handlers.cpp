// netextd's handlers of profile and tunnel requests: load, save, remove,
// start, stop and app messages, and the status events of the one tunnel.

#include <asio/post.hpp>

#include "platform/netext/message_codec.h"
#include "platform/netext/wire_protocol.h"
#include "platform/service/netext_service.h"

namespace harbrix::platform {

using nlohmann::json;

NEVPNStatus NetextService::statusOf(const std::string& identifier) const {
  if (tunnel_ && tunnel_->profile().identifier == identifier) return tunnel_->status();
  return NEVPNStatus::disconnected;
}

json NetextService::profileJson(const StoredProfile& profile) const {
  json out = profile.record;
  out["identifier"] = profile.identifier;
  out["status"] = static_cast<int>(statusOf(profile.identifier));
  return out;
}

void NetextService::handleProfileRequest(Client& c, const std::string& type, std::uint64_t id, const json& message) {
  if (!c.appIdentifier) {
    reply(c, wire::errorReply(id, makeError(NetextProtocolError::notPermitted, "say hello first")));
    return;
  }
  const ProfileOwner owner{c.uid, *c.appIdentifier};
  if (type == wire::kLoadAll) {
    json list = json::array();
    for (const auto& p : profiles_.profilesOf(owner)) list.push_back(profileJson(p));
    json r = wire::okReply(id);
    r["profiles"] = std::move(list);
    reply(c, std::move(r));
    return;
  }
  if (type == wire::kSave) {
    auto record = message.find("profile");
    PlatformError error;
    auto stored = record == message.end() ? std::nullopt : profiles_.save(owner, *record, &error);
    if (!stored) {
      if (record == message.end()) error = makeError(NEVPNError::configurationInvalid, "no profile");
      reply(c, wire::errorReply(id, error));
      return;
    }
    json r = wire::okReply(id);
    r["profile"] = profileJson(*stored);
    reply(c, std::move(r));
    return;
  }
  // The rest name a profile, which must be the caller's own: another uid's
  // profile is indistinguishable from one that does not exist.
  const auto identifier = wire::getString(message, "identifier", 64).value_or("");
  auto profile = profiles_.find(owner, identifier);
  if (!profile) {
    reply(c, wire::errorReply(id, makeError(NEVPNError::configurationInvalid, "no such profile")));
    return;
  }
  const bool ours = tunnel_ && tunnel_->profile().identifier == profile->identifier;
  if (type == wire::kLoad) {
    json r = wire::okReply(id);
    r["profile"] = profileJson(*profile);
    reply(c, std::move(r));
  } else if (type == wire::kRemove) {
    if (ours) tunnel_->terminate();
    if (auto error = profiles_.remove(owner, identifier)) {
      reply(c, wire::errorReply(id, *error));
      return;
    }
    broadcastStatus(*profile, NEVPNStatus::invalid);
    reply(c, wire::okReply(id));
  } else if (type == wire::kStart) {
    json copy = message;
    handleStart(c, id, *profile, copy);
    wipeJson(copy);
  } else if (type == wire::kStop) {
    if (ours) tunnel_->stop(NEProviderStopReason::userInitiated);
    reply(c, wire::okReply(id));
  } else if (type == wire::kSendMessage) {
    auto data = wire::getString(message, "data", kMaxFrameBytes);
    auto bytes = data ? wire::decodeBase64(*data) : std::nullopt;
    if (!bytes) {
      reply(c, wire::errorReply(id, makeError(NetextProtocolError::malformedMessage, "data is not base64")));
      return;
    }
    const bool running = ours && tunnel_->state() != TunnelSession::State::ending &&
                         tunnel_->state() != TunnelSession::State::ended;
    if (!running) {
      wipeString(*bytes);
      json r = wire::okReply(id);
      r["data"] = nullptr;
      reply(c, std::move(r));
      return;
    }
    const std::uint64_t serial = c.serial;
    const bool wantsReply = wire::getBool(message, "wantsReply").value_or(true);
    tunnel_->sendMessage(std::move(*bytes), wantsReply, [this, serial, id](std::optional<std::string> answer) {
      Client* target = client(serial);
      json r = wire::okReply(id);
      r["data"] = nullptr;
      if (answer) {
        r["data"] = wire::encodeBase64(*answer);
        wipeString(*answer);
      }
      if (target) reply(*target, std::move(r));
      else wipeJson(r);
    });
  }
}

void NetextService::handleStart(Client& c, std::uint64_t id, const StoredProfile& profile, json& message) {
  if (tunnel_ && tunnel_->state() != TunnelSession::State::ended) {
    const auto state = tunnel_->state();
    const bool goingDown = state == TunnelSession::State::stopping || state == TunnelSession::State::ending;
    if (tunnel_->profile().identifier == profile.identifier && !goingDown) {
      reply(c, wire::okReply(id));  // already up or on its way
    } else if (goingDown) {
      reply(c, wire::errorReply(id, makeError(NEVPNError::connectionFailed, "the tunnel is still stopping")));
    } else {
      reply(c, wire::errorReply(id, makeError(NEVPNError::connectionFailed, "another tunnel is running")));
    }
    return;
  }
  if (!profile.record.value("enabled", false)) {
    reply(c, wire::errorReply(id, makeError(NEVPNError::configurationDisabled, "the profile is not enabled")));
    return;
  }
  const json protocol = profile.record.value("protocol", json(nullptr));
  const auto provider = wire::getString(protocol, "providerBundleIdentifier").value_or("");
  auto executable = registry_.openExecutable(provider);
  if (auto* error = std::get_if<PlatformError>(&executable)) {
    reply(c, wire::errorReply(id, *error));
    return;
  }
  json options = nullptr;
  if (auto it = message.find("options"); it != message.end() && it->is_object()) options = std::move(*it);
  TunnelSession::Config config{options_.stopTimeout, options_.settingsTimeout, options_.startTimeout,
                               networkFactory_};
  tunnel_ = std::make_shared<TunnelSession>(loop_, worker_, config, profile,
                                            [this](TunnelSession& s, NEVPNStatus status) { onTunnelStatus(s, status); });
  if (auto error = tunnel_->start(std::move(std::get<UniqueFd>(executable)), std::move(options))) {
    tunnel_.reset();
    reply(c, wire::errorReply(id, *error));
    return;
  }
  reply(c, wire::okReply(id));
}

void NetextService::broadcastStatus(const StoredProfile& profile, NEVPNStatus status) {
  const json event = {{"event", wire::kStatusEvent},
                      {"identifier", profile.identifier},
                      {"status", static_cast<int>(status)}};
  // Only the owner's connections hear of its profiles.
  for (auto& [serial, c] : clients_) {
    if (c.uid == profile.owner.uid && c.appIdentifier == profile.owner.appIdentifier) c.channel->send(event);
  }
}

void NetextService::onTunnelStatus(TunnelSession& session, NEVPNStatus status) {
  // A removed profile's connection was already reported invalid; the end of
  // its tunnel must not bring it back as merely disconnected.
  if (profiles_.find(session.profile().owner, session.profile().identifier)) {
    broadcastStatus(session.profile(), status);
  }
  if (status == NEVPNStatus::disconnected && tunnel_.get() == &session) {
    // Released after this call returns: the session is still on the stack.
    asio::post(loop_, [keep = std::move(tunnel_)] {});
  }
}

}  // namespace harbrix::platform
