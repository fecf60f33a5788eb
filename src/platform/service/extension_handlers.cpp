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

wire::ExtensionProperties properties(const ExtensionInfo& info) {
  return {info.identifier, info.bundleVersion, info.bundleShortVersion};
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

void NetextService::replyCompleted(Client& c, std::uint64_t id) {
  reply(c, wire::okReply(id, wire::ExtensionReply{}.encode()));
}

void NetextService::handleActivate(Client& c, std::uint64_t id,
                                   const wire::ActivateRequest& request) {
  const auto& identifier = request.identifier;
  const auto& bundle = request.bundle;
  auto inspected = registry_.inspect(bundle, identifier);
  if (auto* error = std::get_if<PlatformError>(&inspected)) {
    replyError(c, id, *error);
    return;
  }
  // Checked after inspect, which refuses malformed paths with its own errors.
  if (!inApplications(bundle)) {
    replyError(c, id,
               makeError(OSSystemExtensionError::unsupportedParentBundleLocation,
                         "the app must lie directly in " + options_.applicationsDir.string()));
    return;
  }
  auto& candidate = std::get<ExtensionCandidate>(inspected);
  if (auto existing = registry_.installed(identifier)) {
    if (auto refused = replacementRefused(c.uid, *existing, candidate.info)) {
      replyError(c, id, *refused);
      return;
    }
    // Each open question holds the new copy open; a client gets a few at most.
    std::size_t open = 0;
    for (const auto& [key, pending] : pendingActivations_) open += key.first == c.serial ? 1 : 0;
    if (open >= kMaxOpenQuestions) {
      replyError(
          c, id,
          makeError(OSSystemExtensionError::requestSuperseded, "too many unanswered requests"));
      return;
    }
    json event = wire::event(
        wire::kReplacementEvent,
        wire::ReplacementEvent{id, properties(*existing), properties(candidate.info)}.encode());
    pendingActivations_[{c.serial, id}] =
        PendingActivation{c.serial, c.uid, identifier, std::move(candidate)};
    c.channel->send(std::move(event));
    return;
  }
  if (auto error = registry_.install(candidate, c.uid)) {
    replyError(c, id, *error);
    return;
  }
  replyCompleted(c, id);
}

void NetextService::handleReplaceAnswer(Client& c, const wire::ReplaceAnswer& answer) {
  const std::uint64_t request = answer.request;
  auto it = pendingActivations_.find({c.serial, request});
  if (it == pendingActivations_.end()) return;
  PendingActivation pending = std::move(it->second);
  pendingActivations_.erase(it);
  if (!answer.replace) {
    replyError(
        c, request,
        makeError(OSSystemExtensionError::requestCanceled, "the app declined the replacement"));
    return;
  }
  // What is installed may have changed while the app was asked.
  if (auto existing = registry_.installed(pending.identifier)) {
    if (auto refused = replacementRefused(pending.uid, *existing, pending.candidate.info)) {
      replyError(c, request, *refused);
      return;
    }
  }
  const uid_t activator = recordedActivator(pending.uid, registry_.activatedBy(pending.identifier));
  if (auto error = registry_.install(pending.candidate, activator)) {
    replyError(c, request, *error);
    return;
  }
  replyCompleted(c, request);
}

void NetextService::handleDeactivate(Client& c, std::uint64_t id,
                                     const wire::IdentifierRequest& request) {
  const auto& identifier = request.identifier;
  if (!ExtensionRegistry::validIdentifier(identifier)) {
    replyError(c, id,
               makeError(OSSystemExtensionError::extensionMissingIdentifier,
                         "invalid extension identifier"));
    return;
  }
  if (!registry_.installed(identifier)) {
    replyError(
        c, id,
        makeError(OSSystemExtensionError::extensionNotFound, "the extension is not installed"));
    return;
  }
  const auto& running = tunnel_ ? tunnel_->profile().record.protocol : std::nullopt;
  const bool runsIt = tunnel_ && tunnel_->state() != TunnelSession::State::ended && running &&
                      running->providerBundleIdentifier == identifier;
  // Removing the extension ends its tunnel, and only the tunnel's owner (or
  // root) may end that.
  if (runsIt && c.uid != 0 && tunnel_->profile().owner.uid != c.uid) {
    replyError(c, id,
               makeError(OSSystemExtensionError::authorizationRequired,
                         "the extension runs another user's tunnel"));
    return;
  }
  // Check the right to remove before touching a tunnel that runs it.
  if (auto error = registry_.remove(identifier, c.uid)) {
    replyError(c, id, *error);
    return;
  }
  if (runsIt) tunnel_->terminate();
  replyCompleted(c, id);
}

}  // namespace harbrix::platform
