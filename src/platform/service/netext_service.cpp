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
      acceptRetry_(loop),
      children_(loop, SIGCHLD) {}

NetextService::~NetextService() {
  shutdown();
}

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
  providerAccount_ = findProviderAccount(options_.providerUser, &providerAccountProblem_);
  if (!providerAccount_) std::fprintf(stderr, "netextd: %s\n", providerAccountProblem_.c_str());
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
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Connections inherit the refusal from the listening socket, so not even a
  // descriptor sent before this daemon accepts is ever queued to it.
  kernelRefusesDescriptors_ =
      options_.kernelRefusesDescriptors && listening && refusePassedDescriptors(listening.get());
  // Otherwise the helper that closes them is there before the first client.
  if (!kernelRefusesDescriptors_ && !disposer_.start()) {
    *error = "cannot start the process that closes passed descriptors";
    return false;
  }
  if (!listening)
    ec = std::error_code(errno, std::system_category());
  else
    acceptor_.assign(endpoint.protocol(), listening.release(), ec);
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
  acceptRetry_.cancel();
}

void NetextService::reapChildren() {
  children_.async_wait([this](const asio::error_code& ec, int) {
    if (ec) return;
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (tunnel_ && tunnel_->providerPid() == pid) tunnel_->providerExited();
    }
    // A helper that closes passed descriptors may have ended, and another
    // may take what waits.
    disposer_.resume();
    reapChildren();
  });
}

void NetextService::accept() {
  acceptor_.async_wait(asio::socket_base::wait_read, [this](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    // Close-on-exec from the start: no helper or provider this daemon runs
    // may inherit a client's connection.
    UniqueFd fd(
        ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the connection stays queued, and
        // looking again at once would only spin. Closes under way free some.
        acceptRetry_.expires_after(kAcceptBackoff);
        acceptRetry_.async_wait([this](const asio::error_code& e) {
          if (!e) accept();
        });
        return;
      }
      accept();
      return;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    const bool known = ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0;
    std::size_t sameUid = 0;
    for (const auto& [serial, c] : clients_) sameUid += c.uid == credentials.uid ? 1 : 0;
    const bool permitted = known && mayChangeNetwork(fd.get(), credentials);
    // The cap on all connections holds the others back, so that they cannot
    // lock out those who run the network: root always gets a connection, a
    // member of the group as many as its own cap allows.
    const bool capped = credentials.uid != 0 && (sameUid >= kMaxClientsPerUid ||
                                                 (!permitted && clients_.size() >= kMaxClients));
    if (!known || capped || penalised(credentials.uid)) {
      refuse(std::move(fd));
      accept();
      return;
    }
    // Set on the listening socket already; a connection that does not refuse
    // is served as on a kernel that cannot.
    const bool refusing = kernelRefusesDescriptors_ && refusePassedDescriptors(fd.get());
    const std::uint64_t serial = ++nextClientSerial_;
    Client c;
    c.serial = serial;
    c.uid = credentials.uid;
    c.permitted = permitted;
    c.channel = FramedChannel::create(loop_, std::move(fd));
    // A connection that does not say who it is within the bound is closed.
    c.helloTimer = std::make_shared<asio::steady_timer>(loop_, options_.helloTimeout);
    c.helloTimer->async_wait([this, serial](const asio::error_code& e) {
      Client* late = e ? nullptr : client(serial);
      if (late && !late->appIdentifier) dropClient(serial);
    });
    clients_.emplace(serial, c);
    // Clients pass no descriptors.
    c.channel->refuseDescriptors(disposer_.disposer(), !refusing);
    c.channel->setStallLimit(options_.helloTimeout);
    // However many connections and however large their requests, one uid
    // holds the others (root first) back by no more than its share per round.
    if (credentials.uid != 0) {
      c.channel->limitMessages(kMaxRequestBytes, kMaxRequestValues);
      c.channel->shareReads(shareOf(credentials.uid));
    }
    c.channel->start([this, serial](const json& message, UniqueFd) { onMessage(serial, message); },
                     [this, serial, uid = credentials.uid](const std::string& reason) {
                       if (reason == FramedChannel::kPassedDescriptor && uid != 0)
                         refusedUntil_[uid] = std::chrono::steady_clock::now() + kDescriptorPenalty;
                       dropClient(serial);
                     });
    accept();
  });
}

void NetextService::refuse(UniqueFd fd) {
  // The peer learns of it now, whenever the close completes.
  ::shutdown(fd.get(), SHUT_RDWR);
  if (kernelRefusesDescriptors_)
    fd.reset();
  else
    disposer_.dispose(std::move(fd));
}

std::shared_ptr<ReadShare> NetextService::shareOf(uid_t uid) {
  std::erase_if(shares_, [](const auto& entry) { return entry.second.expired(); });
  if (auto share = shares_[uid].lock()) return share;
  auto share = ReadShare::create(loop_, kReadsPerRound);
  shares_[uid] = share;
  return share;
}

bool NetextService::penalised(uid_t uid) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(refusedUntil_, [&](const auto& entry) { return entry.second <= now; });
  return uid != 0 && refusedUntil_.contains(uid);
}

void NetextService::dropClient(std::uint64_t serial) {
  // A client that leaves takes its unanswered questions along.
  for (auto it = pendingActivations_.begin(); it != pendingActivations_.end();) {
    it = it->first.first == serial ? pendingActivations_.erase(it) : std::next(it);
  }
  auto it = clients_.find(serial);
  if (it == clients_.end()) return;
  auto channel = it->second.channel;
  if (it->second.helloTimer) it->second.helloTimer->cancel();
  clients_.erase(it);
  channel->close();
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
  replyError(c, id,
             makeError(NetextProtocolError::notPermitted,
                       "not permitted: only root and members of the group " + options_.group +
                           " may change the network"));
  return true;
}

NetextService::Client* NetextService::client(std::uint64_t serial) {
  auto it = clients_.find(serial);
  return it == clients_.end() ? nullptr : &it->second;
}

void NetextService::reply(Client& c, json message) {
  const auto id = wire::Envelope::decode(message).reply;
  // One that does not fit a frame is answered with an error, not dropped.
  if (!c.channel->send(std::move(message)) && c.channel->isOpen() && id) {
    c.channel->send(wire::errorReply(
        *id, makeError(NetextProtocolError::replyTooLarge, "the reply is too large")));
  }
}

void NetextService::replyError(Client& c, std::uint64_t id, const PlatformError& error) {
  reply(c, wire::errorReply(id, error));
}

void NetextService::onMessage(std::uint64_t serial, const json& message) {
  Client* c = client(serial);
  if (!c) return;
  const auto envelope = wire::Envelope::decode(message);
  try {
    dispatch(*c, envelope, message);
  } catch (const DecodingError& error) {
    // Only a request is answered; a notification of the wrong shape is dropped.
    if (envelope.id) {
      replyError(*c, *envelope.id, makeError(NetextProtocolError::malformedMessage, error.what()));
    }
  }
}

void NetextService::dispatch(Client& c, const wire::Envelope& envelope, const json& message) {
  const auto& type = envelope.type;
  const auto& id = envelope.id;
  if (type == wire::kReplaceAnswer) {
    // Only a permitted client was asked.
    handleReplaceAnswer(c, wire::ReplaceAnswer::decode(message));
    return;
  }
  if (type == wire::kHello) {
    const auto hello = wire::HelloRequest::decode(message);
    if (!c.appIdentifier) {
      c.appIdentifier = hello.appIdentifier;
      c.helloTimer->cancel();
    }
    if (id) reply(c, wire::okReply(*id));
    return;
  }
  // Not a request and not a known notification: nothing to answer.
  if (!id) return;
  if (!type) {
    replyError(c, *id, makeError(NetextProtocolError::malformedMessage, "request without type"));
    return;
  }
  const bool changesNetwork = type == wire::kActivate || type == wire::kDeactivate ||
                              type == wire::kSave || type == wire::kRemove ||
                              type == wire::kStart || type == wire::kStop;
  if (changesNetwork && refuseUnlessPermitted(c, *id)) return;
  if (type == wire::kActivate) {
    handleActivate(c, *id, wire::ActivateRequest::decode(message));
  } else if (type == wire::kDeactivate) {
    handleDeactivate(c, *id, wire::IdentifierRequest::decode(message));
  } else if (type == wire::kLoadAll || type == wire::kLoad || type == wire::kSave ||
             type == wire::kRemove || type == wire::kStart || type == wire::kStop ||
             type == wire::kSendMessage) {
    handleProfileRequest(c, *type, *id, message);
  } else {
    replyError(c, *id, makeError(NetextProtocolError::unknownRequest, "unknown request type"));
  }
}

}  // namespace harbrix::platform
