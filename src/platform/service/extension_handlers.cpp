// netextd's handlers of system-extension requests: activation (with the
// replacement question) and removal.

#include "platform/netext/wire_protocol.h"
#include "platform/service/netext_service.h"

namespace harbrix::platform {

using nlohmann::json;

namespace {

json propertiesJson(const ExtensionInfo& info) {
  return {{"bundleIdentifier", info.identifier},
          {"bundleVersion", info.bundleVersion},
          {"bundleShortVersion", info.bundleShortVersion}};
}

}  // namespace

void NetextService::handleActivate(Client& c, std::uint64_t id, const json& message) {
  const auto identifier = wire::getString(message, "identifier", 255).value_or("");
  const auto bundle = wire::getString(message, "bundle", 4096).value_or("");
  auto inspected = registry_.inspect(bundle, identifier);
  if (auto* error = std::get_if<PlatformError>(&inspected)) {
    reply(c, wire::errorReply(id, *error));
    return;
  }
  auto& candidate = std::get<ExtensionCandidate>(inspected);
  if (auto existing = registry_.installed(identifier)) {
    // Each open question holds the new copy open; a client gets a few at most.
    std::size_t open = 0;
    for (const auto& [key, pending] : pendingActivations_) open += key.first == c.serial ? 1 : 0;
    if (open >= kMaxOpenQuestions) {
      reply(c, wire::errorReply(id, makeError(OSSystemExtensionError::requestSuperseded,
                                              "too many unanswered requests")));
      return;
    }
    json event = {{"event", wire::kReplacementEvent},
                  {"request", id},
                  {"existing", propertiesJson(*existing)},
                  {"replacement", propertiesJson(candidate.info)}};
    pendingActivations_[{c.serial, id}] = PendingActivation{c.serial, c.uid, identifier, std::move(candidate)};
    c.channel->send(std::move(event));
    return;
  }
  if (auto error = registry_.install(candidate, c.uid)) {
    reply(c, wire::errorReply(id, *error));
    return;
  }
  json r = wire::okReply(id);
  r["result"] = "completed";
  reply(c, std::move(r));
}

void NetextService::handleReplaceAnswer(Client& c, const json& message) {
  const auto request = wire::getUnsigned(message, "request");
  if (!request) return;
  auto it = pendingActivations_.find({c.serial, *request});
  if (it == pendingActivations_.end()) return;
  PendingActivation pending = std::move(it->second);
  pendingActivations_.erase(it);
  if (!wire::getBool(message, "replace").value_or(false)) {
    reply(c, wire::errorReply(*request, makeError(OSSystemExtensionError::requestCanceled,
                                                  "the app declined the replacement")));
    return;
  }
  if (auto error = registry_.install(pending.candidate, pending.uid)) {
    reply(c, wire::errorReply(*request, *error));
    return;
  }
  json r = wire::okReply(*request);
  r["result"] = "completed";
  reply(c, std::move(r));
}

void NetextService::handleDeactivate(Client& c, std::uint64_t id, const json& message) {
  const auto identifier = wire::getString(message, "identifier", 255).value_or("");
  if (!ExtensionRegistry::validIdentifier(identifier)) {
    reply(c, wire::errorReply(id, makeError(OSSystemExtensionError::extensionMissingIdentifier,
                                            "invalid extension identifier")));
    return;
  }
  if (!registry_.installed(identifier)) {
    reply(c, wire::errorReply(id, makeError(OSSystemExtensionError::extensionNotFound, "the extension is not installed")));
    return;
  }
  const bool runsIt = tunnel_ && tunnel_->state() != TunnelSession::State::ended &&
                      wire::getString(tunnel_->profile().record.value("protocol", json(nullptr)),
                                      "providerBundleIdentifier") == identifier;
  // Removing the extension ends its tunnel, and only the tunnel's owner (or
  // root) may end that.
  if (runsIt && c.uid != 0 && tunnel_->profile().owner.uid != c.uid) {
    reply(c, wire::errorReply(id, makeError(OSSystemExtensionError::authorizationRequired,
                                            "the extension runs another user's tunnel")));
    return;
  }
  // Check the right to remove before touching a tunnel that runs it.
  if (auto error = registry_.remove(identifier, c.uid)) {
    reply(c, wire::errorReply(id, *error));
    return;
  }
  if (runsIt) tunnel_->terminate();
  json r = wire::okReply(id);
  r["result"] = "completed";
  reply(c, std::move(r));
}

}  // namespace harbrix::platform
