/*
 * Keeps the portal test service's state in plain containers: accounts with their ticket arrays,
 * devices, JSON server and capability lists, per-server configuration texts, and images keyed by
 * string. Requests enter through handle, and the route helpers behind it are private. Tests seed
 * and read the same state through the public setters and getters. Ids for new accounts, devices
 * and messages come from counters that start at 1.
 */
#pragma once
// The test service's in-memory accounts, devices, servers and help desk, and its
// endpoints. Not thread-safe: the service calls it under its lock.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "portal_test_service.h"

namespace harbrix {

class PortalTestState {
 public:
  // What handle returns: a status code, 200 unless changed, and the body text.
  struct Reply {
    int status = 200;
    std::string body;
  };

  PortalTestState();

  // `path` is below the API prefix ("/servers").
  Reply handle(const std::string& method, const std::string& path,
               const PortalTestService::Request& request);

  std::vector<PortalTestService::Account> accounts() const;
  std::vector<PortalTestService::Device> devices() const;
  PortalTestService::Account createAccount(const std::string& deviceID);
  // Takes the JSON by value and moves it in, so a caller passing a temporary pays for no copy.
  void setServers(nlohmann::json servers) { servers_ = std::move(servers); }
  const nlohmann::json& servers() const { return servers_; }
  // Replaces any text already stored for the same server id.
  void setConfiguration(std::int64_t serverID, std::string text) {
    configurations_[serverID] = std::move(text);
  }
  void setCapabilities(nlohmann::json capabilities) { capabilities_ = std::move(capabilities); }
  void addSupportReply(std::int64_t accountID, std::int64_t ticketID, const std::string& message,
                       std::optional<std::string> jpeg);
  nlohmann::json tickets(std::int64_t accountID) const;

 private:
  struct Image {
    std::int64_t messageID = 0;
    std::string mediaType;
    std::string base64;
  };
  // Pairs an account with its tickets, which start as an empty JSON array rather than as null.
  struct AccountState {
    PortalTestService::Account account;
    nlohmann::json tickets = nlohmann::json::array();
  };

  Reply bootstrap(const PortalTestService::Request& request, const nlohmann::json& body);
  Reply resume(const PortalTestService::Request& request);
  Reply recover(const nlohmann::json& body);
  Reply authorised(const std::string& method, const std::vector<std::string>& parts,
                   AccountState& account, const nlohmann::json& body);
  Reply send(AccountState& account, const nlohmann::json& body, std::optional<std::int64_t> ticket);
  AccountState* byCredentials(const PortalTestService::Request& request, bool bearer);
  bool serverExists(std::int64_t id) const;
  std::optional<nlohmann::json> attach(std::int64_t messageID, const nlohmann::json& image);
  std::string configuration(std::int64_t deviceID, std::int64_t serverID);

  // Counters for the next account, device and message ids, each starting at 1.
  std::int64_t nextAccount_ = 1;
  std::int64_t nextDevice_ = 1;
  std::int64_t nextMessage_ = 1;
  std::vector<AccountState> accounts_;
  std::vector<PortalTestService::Device> devices_;
  nlohmann::json servers_;
  nlohmann::json capabilities_;
  std::map<std::int64_t, std::string> configurations_;
  // Images keyed by a string, each recording the message id it belongs to.
  std::map<std::string, Image> images_;
};

}  // namespace harbrix
