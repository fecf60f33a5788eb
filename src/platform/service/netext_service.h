#pragma once
// netextd's service: the Unix-socket server, its clients, the VPN profiles,
// the one running tunnel and the system-extension registry. Every request is
// checked against the caller's uid (SO_PEERCRED, taken when it connects):
// profiles belong to the uid and app identifier that saved them.
//
// The front (netext_service.cpp) holds the socket and the clients and
// dispatches; profile_handlers.cpp and extension_handlers.cpp answer.

#include <sys/socket.h>
#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/netext/framed_channel.h"
#include "platform/netext/wire_protocol.h"
#include "platform/service/descriptor_disposer.h"
#include "platform/service/extension_registry.h"
#include "platform/service/network_worker.h"
#include "platform/service/profile_store.h"
#include "platform/service/provider_process.h"
#include "platform/service/service_options.h"
#include "platform/service/tunnel_network_backend.h"
#include "platform/service/tunnel_session.h"

namespace harbrix::platform {

class NetextService {
 public:
  // Past this many connections only root and members of the group get one.
  static constexpr std::size_t kMaxClients = 128;
  // So that one user's connections cannot lock the others out (root has none).
  static constexpr std::size_t kMaxClientsPerUid = 16;
  static constexpr std::size_t kMaxOpenQuestions = 4;
  // The most a request of anyone but root, and a message of a provider, may
  // weigh: the largest real one is a start with a configuration text of
  // 65536 bytes, each escaped in JSON as up to six (384 KiB).
  static constexpr std::size_t kMaxRequestBytes = 400 * 1024;
  // A saved profile holds about 150 values, a start a few; a provider's
  // settings with the most routes and addresses about 3,600.
  static constexpr std::size_t kMaxRequestValues = 4096;
  // What the connections of one uid but root may read and parse together per
  // round of the loop (see ReadShare).
  static constexpr std::size_t kReadsPerRound = 128 * 1024;
  static constexpr std::chrono::milliseconds kAcceptBackoff{100};
  // How long a uid that passed a descriptor is refused new connections.
  static constexpr std::chrono::seconds kDescriptorPenalty{60};

  NetextService(asio::io_context& loop, ServiceOptions options,
                TunnelNetworkBackendFactory networkFactory);
  ~NetextService();  // ends a running tunnel and tears its network down

  // Opens the state and the registry and starts listening.
  bool start(std::string* error);
  // Ends the running tunnel and stops accepting; the loop then runs dry.
  void shutdown();

 private:
  struct Client {
    std::uint64_t serial = 0;
    uid_t uid = 0;
    // Root or a member of the permitted group when it connected.
    bool permitted = false;
    std::optional<std::string> appIdentifier;
    std::shared_ptr<FramedChannel> channel;
    std::shared_ptr<asio::steady_timer> helloTimer;
  };
  struct PendingActivation {
    std::uint64_t clientSerial = 0;
    uid_t uid = 0;
    std::string identifier;
    ExtensionCandidate candidate;
  };

  void accept();
  // Closes a connection that is not served; its queue may hold descriptors.
  void refuse(UniqueFd fd);
  // Whether `uid` passed a descriptor lately (root never is).
  bool penalised(uid_t uid);
  // The share of `uid`'s connections.
  std::shared_ptr<ReadShare> shareOf(uid_t uid);
  // Forgets the client and closes its connection.
  void dropClient(std::uint64_t serial);
  // Whether the peer of `socket` may change the network.
  bool mayChangeNetwork(int socket, const ucred& credentials) const;
  // Answers "not permitted" to a client that may not change the network.
  bool refuseUnlessPermitted(Client& client, std::uint64_t id);
  void reapChildren();
  void onMessage(std::uint64_t serial, const nlohmann::json& message);
  void dispatch(Client& client, const wire::Envelope& envelope, const nlohmann::json& message);
  void reply(Client& client, nlohmann::json message);
  void replyError(Client& client, std::uint64_t id, const PlatformError& error);
  // The requests of kLoadAll, kSave and those that name a profile; throws
  // DecodingError for a request of the wrong shape.
  void handleProfileRequest(Client& client, std::string_view type, std::uint64_t id,
                            const nlohmann::json& message);
  void handleSave(Client& client, const ProfileOwner& owner, std::uint64_t id,
                  const nlohmann::json& message);
  void handleStart(Client& client, std::uint64_t id, const StoredProfile& profile,
                   wire::StartRequest request);
  void handleSendMessage(Client& client, std::uint64_t id, bool ours,
                         wire::SendMessageRequest request);
  // Whether the app bundle at `bundle` lies directly in the applications folder.
  bool inApplications(const std::string& bundle) const;
  void handleActivate(Client& client, std::uint64_t id, const wire::ActivateRequest& request);
  void handleDeactivate(Client& client, std::uint64_t id, const wire::IdentifierRequest& request);
  void handleReplaceAnswer(Client& client, const wire::ReplaceAnswer& answer);
  // Answers an activation that completed.
  void replyCompleted(Client& client, std::uint64_t id);
  void onTunnelStatus(TunnelSession& session, NEVPNStatus status);
  void broadcastStatus(const StoredProfile& profile, NEVPNStatus status);
  // The record as the owner reads it: with its identifier and status.
  wire::ProfileRecord profileRecord(const StoredProfile& profile) const;
  NEVPNStatus statusOf(const std::string& identifier) const;
  Client* client(std::uint64_t serial);

  asio::io_context& loop_;
  ServiceOptions options_;
  // The permitted group, when it exists.
  std::optional<gid_t> group_;
  // The account providers run as, when it is fit for them; else why not.
  std::optional<ProviderAccount> providerAccount_;
  std::string providerAccountProblem_;
  TunnelNetworkBackendFactory networkFactory_;
  // Declared before the tunnel so that its teardown is still queued when the
  // worker drains on destruction.
  NetworkWorker worker_;
  // Where the descriptors clients passed are closed, when the kernel cannot
  // refuse them (or is not asked to).
  DescriptorDisposer disposer_;
  bool kernelRefusesDescriptors_ = false;
  // Until when each uid that passed a descriptor is refused.
  std::map<uid_t, std::chrono::steady_clock::time_point> refusedUntil_;
  // Each uid's share of the reading, while it has connections.
  std::map<uid_t, std::weak_ptr<ReadShare>> shares_;
  ProfileStore profiles_;
  ExtensionRegistry registry_;
  asio::local::stream_protocol::acceptor acceptor_;
  asio::steady_timer acceptRetry_;
  asio::signal_set children_;
  std::map<std::uint64_t, Client> clients_;
  std::uint64_t nextClientSerial_ = 0;
  // By client serial and the client's request id.
  std::map<std::pair<std::uint64_t, std::uint64_t>, PendingActivation> pendingActivations_;
  std::shared_ptr<TunnelSession> tunnel_;
};

}  // namespace harbrix::platform
