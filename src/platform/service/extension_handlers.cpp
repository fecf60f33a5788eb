// netextd's handlers of system-extension requests: activation (with the
// replacement question) and removal.

#include <limits.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/netext/wire_protocol.h"
#include "platform/service/netext_service.h"
#include "shared/bundle_version.h"

namespace harbrix::platform {

using nlohmann::json;

namespace {

json propertiesJson(const ExtensionInfo& info) {
  return {{"bundleIdentifier", info.identifier},
          {"bundleVersion", info.bundleVersion},
          {"bundleShortVersion", info.bundleShortVersion}};
}

// The rule the service answers for, whatever the app asks: a replacement by a
// lower version (or one whose version is not a number) only when root asks.
std::optional<PlatformError> replacementRefused(uid_t requester, const ExtensionInfo& installed,
                                                const ExtensionInfo& replacement) {
  if (requester == 0) return std::nullopt;
  const auto from = parseBundleVersion(installed.bundleVersion);
  const auto to = parseBundleVersion(replacement.bundleVersion);
  if (from && to && *to >= *from) return std::nullopt;
  return makeError(OSSystemExtensionError::authorizationRequired,
                   "only root may replace the extension by a lower version");
}

// Only root replaces who is recorded as the activator: another user's newer
// copy keeps the activator's right to remove it, and gains none.
uid_t recordedActivator(uid_t requester, std::optional<uid_t> activator) {
  return requester == 0 || !activator ? requester : *activator;
}

}  // namespace

bool NetextService::inApplications(const std::string& bundle) const {
  char resolved[PATH_MAX];
  char folder[PATH_MAX];
  if (bundle.size() >= PATH_MAX || !::realpath(bundle.c_str(), resolved) ||
      !::realpath(options_.applicationsDir.c_str(), folder)) {
    return false;
  }
  return std::filesystem::path(resolved).parent_path() == std::filesystem::path(folder);
}

void NetextService::handleActivate(Client& c, std::uint64_t id, const json& message) {
  const auto identifier = wire::getString(message, "identifier", 255).value_or("");
  const auto bundle = wire::getString(message, "bundle", 4096).value_or("");
  auto inspected = registry_.inspect(bundle, identifier);
  if (auto* error = std::get_if<PlatformError>(&inspected)) {
    reply(c, wire::errorReply(id, *error));
    return;
  }
  // Checked after inspect, which refuses malformed paths with its own errors.
  if (!inApplications(bundle)) {
    reply(c, wire::errorReply(id, makeError(OSSystemExtensionError::unsupportedParentBundleLocation,
                                            "the app must lie directly in " + options_.applicationsDir.string())));
    return;
  }
  auto& candidate = std::get<ExtensionCandidate>(inspected);
  if (auto existing = registry_.installed(identifier)) {
    if (auto refused = replacementRefused(c.uid, *existing, candidate.info)) {
      reply(c, wire::errorReply(id, *refused));
      return;
    }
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
  // What is installed may have changed while the app was asked.
  if (auto existing = registry_.installed(pending.identifier)) {
    if (auto refused = replacementRefused(pending.uid, *existing, pending.candidate.info)) {
      reply(c, wire::errorReply(*request, *refused));
      return;
    }
  }
  const uid_t activator = recordedActivator(pending.uid, registry_.activatedBy(pending.identifier));
  if (auto error = registry_.install(pending.candidate, activator)) {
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
