#include "platform/service/netext_service.h"

#include <asio/post.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include "platform/netext/message_codec.h"
#include "platform/netext/wire_protocol.h"

namespace harbrix::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json propertiesJson(const ExtensionInfo& info) {
  return {{"bundleIdentifier", info.identifier},
          {"bundleVersion", info.bundleVersion},
          {"bundleShortVersion", info.bundleShortVersion}};
}

}  // namespace

NetextService::NetextService(asio::io_context& loop, ServiceOptions options,
                             TunnelNetworkBackendFactory networkFactory)
    : loop_(loop),
      options_(std::move(options)),
      networkFactory_(std::move(networkFactory)),
      profiles_(options_.stateDir),
      registry_(options_.registryDir),
      acceptor_(loop),
      children_(loop, SIGCHLD) {}

NetextService::~NetextService() { shutdown(); }

bool NetextService::start(std::string* error) {
  if (!profiles_.open(error) || !registry_.open(error)) return false;
  std::error_code ec;
  const fs::path socketDir = options_.socketPath.parent_path();
  fs::create_directories(socketDir, ec);
  struct stat st {};
  if (::lstat(options_.socketPath.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = "the socket path exists and is not a socket";
      return false;
    }
    ::unlink(options_.socketPath.c_str());
  }
  asio::local::stream_protocol::endpoint endpoint(options_.socketPath.string());
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + options_.socketPath.string() + ": " + ec.message();
    return false;
  }
  // Every user may connect; each request is authorised by the caller's uid.
  ::chmod(options_.socketPath.c_str(), 0666);
  reapChildren();
  accept();
  return true;
}

void NetextService::shutdown() {
  if (tunnel_) {
    auto tunnel = std::move(tunnel_);
    tunnel->terminate();
  }
  for (auto& [serial, c] : clients_) c.channel->close();
  clients_.clear();
  pendingActivations_.clear();
  asio::error_code ec;
  if (acceptor_.is_open()) {
    acceptor_.close(ec);
    ::unlink(options_.socketPath.c_str());
  }
  children_.cancel(ec);
}

void NetextService::reapChildren() {
  children_.async_wait([this](const asio::error_code& ec, int) {
    if (ec) return;
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (tunnel_ && tunnel_->providerPid() == pid) tunnel_->providerExited();
    }
    reapChildren();
  });
}

void NetextService::accept() {
  acceptor_.async_accept([this](const asio::error_code& ec, asio::local::stream_protocol::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      ucred credentials{};
      socklen_t length = sizeof credentials;
      const bool known =
          ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0;
      std::size_t sameUid = 0;
      for (const auto& [serial, c] : clients_) sameUid += c.uid == credentials.uid ? 1 : 0;
      if (known && clients_.size() < kMaxClients && sameUid < kMaxClientsPerUid) {
        const std::uint64_t serial = ++nextClientSerial_;
        Client c;
        c.serial = serial;
        c.uid = credentials.uid;
        c.channel = FramedChannel::create(loop_, socket.release());
        clients_.emplace(serial, c);
        c.channel->start([this, serial](json message, int fd) {
                           if (fd >= 0) ::close(fd);  // clients pass no descriptors
                           onMessage(serial, std::move(message));
                         },
                         [this, serial](const std::string&) {
                           // A client that leaves takes its unanswered questions along.
                           for (auto it = pendingActivations_.begin(); it != pendingActivations_.end();) {
                             it = it->first.first == serial ? pendingActivations_.erase(it) : std::next(it);
                           }
                           clients_.erase(serial);
                         });
      }
    }
    accept();
  });
}

NetextService::Client* NetextService::client(std::uint64_t serial) {
  auto it = clients_.find(serial);
  return it == clients_.end() ? nullptr : &it->second;
}

void NetextService::reply(Client& c, json message) { c.channel->send(std::move(message)); }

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

void NetextService::onMessage(std::uint64_t serial, json message) {
  Client* c = client(serial);
  if (!c) return;
  const auto type = wire::getString(message, "type", 64);
  const auto id = wire::getUnsigned(message, "id");
  if (type == std::string(wire::kReplaceAnswer)) {
    handleReplaceAnswer(*c, message);
    return;
  }
  if (type == std::string(wire::kHello)) {
    auto app = wire::getString(message, "appIdentifier", 255);
    if (app && !c->appIdentifier) c->appIdentifier = *app;
    if (id) reply(*c, app ? wire::okReply(*id) : wire::errorReply(*id, makeError(NetextProtocolError::malformedMessage, "hello needs an appIdentifier")));
    return;
  }
  if (!id) {
    // Not a request and not a known notification: nothing to answer.
    wipeJson(message);
    return;
  }
  if (!type) {
    reply(*c, wire::errorReply(*id, makeError(NetextProtocolError::malformedMessage, "request without type")));
    wipeJson(message);
    return;
  }
  if (*type == wire::kActivate) {
    handleActivate(*c, *id, message);
  } else if (*type == wire::kDeactivate) {
    handleDeactivate(*c, *id, message);
  } else if (*type == wire::kLoadAll || *type == wire::kLoad || *type == wire::kSave || *type == wire::kRemove ||
             *type == wire::kStart || *type == wire::kStop || *type == wire::kSendMessage) {
    handleProfileRequest(*c, *type, *id, message);
  } else {
    reply(*c, wire::errorReply(*id, makeError(NetextProtocolError::unknownRequest, "unknown request type")));
  }
  wipeJson(message);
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
  TunnelSession::Config config{options_.stopTimeout, options_.settingsTimeout, networkFactory_};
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
