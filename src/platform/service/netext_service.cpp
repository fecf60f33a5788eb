// netextd's socket front: listening, its clients (credentials, limits) and
// the dispatch of their requests to the profile and extension handlers.

#include "platform/service/netext_service.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/netext/message_codec.h"
#include "platform/netext/wire_protocol.h"

namespace harbrix::platform {

namespace fs = std::filesystem;
using nlohmann::json;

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
  std::string notice;
  if (!profiles_.open(error, &notice) || !registry_.open(error)) return false;
  if (!notice.empty()) std::fprintf(stderr, "netextd: %s\n", notice.c_str());
  // Looked up once: a name service that hangs must not hold every request.
  if (const group* g = ::getgrnam(options_.group.c_str())) {
    group_ = g->gr_gid;
  } else {
    std::fprintf(stderr, "netextd: the group %s does not exist; only root may change the network\n",
                 options_.group.c_str());
  }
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
        c.permitted = mayChangeNetwork(socket.native_handle(), credentials);
        c.channel = FramedChannel::create(loop_, socket.release());
        clients_.emplace(serial, c);
        // Clients pass no descriptors.
        c.channel->refuseDescriptors(closer_.closer());
        c.channel->start([this, serial](json message, int) { onMessage(serial, std::move(message)); },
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

bool NetextService::mayChangeNetwork(int socket, const ucred& credentials) const {
  if (credentials.uid == 0) return true;
  if (!group_) return false;
  if (credentials.gid == *group_) return true;
  // The groups the peer holds, as the kernel checks them for files: a user
  // added to the group has it from the next login on.
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || length / sizeof(gid_t) <= groups.size()) return false;
    groups.resize(length / sizeof(gid_t));
  }
  return std::find(groups.begin(), groups.end(), *group_) != groups.end();
}

bool NetextService::refuseUnlessPermitted(Client& c, std::uint64_t id) {
  if (c.permitted) return false;
  reply(c, wire::errorReply(id, makeError(NetextProtocolError::notPermitted,
                                          "not permitted: only root and members of the group " +
                                              options_.group + " may change the network")));
  return true;
}

NetextService::Client* NetextService::client(std::uint64_t serial) {
  auto it = clients_.find(serial);
  return it == clients_.end() ? nullptr : &it->second;
}

void NetextService::reply(Client& c, json message) { c.channel->send(std::move(message)); }

void NetextService::onMessage(std::uint64_t serial, json message) {
  Client* c = client(serial);
  if (!c) return;
  const auto type = wire::getString(message, "type", 64);
  const auto id = wire::getUnsigned(message, "id");
  if (type == std::string(wire::kReplaceAnswer)) {
    // Only a permitted client was asked.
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
  const bool changesNetwork = *type == wire::kActivate || *type == wire::kDeactivate || *type == wire::kSave ||
                              *type == wire::kRemove || *type == wire::kStart || *type == wire::kStop;
  if (changesNetwork && refuseUnlessPermitted(*c, *id)) {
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

}  // namespace harbrix::platform
