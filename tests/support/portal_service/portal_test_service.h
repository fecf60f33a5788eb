#pragma once
// A local HTTPS stand-in for the service's API, for tests and the demo.
//
// It listens on 127.0.0.1 on a free (or a chosen) port with a certificate for localhost and
// 127.0.0.1 signed by a CA made for this run (`caPem()`), implements every endpoint
// under "/client-portal" with in-memory accounts, devices, servers, help-desk
// conversations and pictures, records every request it receives, and plays scripted
// replies in place of the endpoints when a test queues them.
//
//   PortalTestService service;                       // listening when constructed
//   auto client = makeTestClient(service);             // "portal_test_client.h"
//   service.script({.status = 302, .redirectTo = "https://elsewhere.test/"});
//   ... make a call ...
//   auto seen = service.requests();                  // method, path, headers, body
//
// Thread-safe: the server answers on its own threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace harbrix {

class PortalTestService {
 public:
  // One request as it arrived.
  struct Request {
    std::string method;
    std::string path;  // as sent, with the API prefix: "/client-portal/servers"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of header `name`, compared without regard to case; none when absent.
    std::optional<std::string> header(const std::string& name) const;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
  };

  // A reply that replaces the endpoint for the next request (scripts are used in the
  // order queued, one per request, whatever its path unless `path` says).
  struct Script {
    int status = 200;
    std::string body{};
    std::string contentType = "application/json";
    // A body of exactly this many bytes instead of `body`: a JSON object
    // {"status":"xx…"} when at least 13 bytes, else that many "x".
    std::optional<std::size_t> bodyBytes{};
    // Waits this long before answering.
    std::chrono::milliseconds delay{0};
    // Answers `status` (302 unless set otherwise) with this Location.
    std::optional<std::string> redirectTo{};
    // Never answers (the request stays open until the client gives up or the service
    // stops).
    bool silence = false;
    // Waits for release() before answering (or for the service to stop).
    bool held = false;
    // Sends the body in this many pieces, `trickleInterval` apart (after the headers).
    int tricklePieces = 0;
    std::chrono::milliseconds trickleInterval{0};
    // Sends the body in chunks, without declaring its length.
    bool chunked = false;
    // Extra reply headers ("Set-Cookie", "WWW-Authenticate", ...).
    std::vector<std::pair<std::string, std::string>> headers{};
    // Only for a request whose path ends with this: the app's own background
    // requests (a picture loading, say) pass it by.
    std::string path{};
  };

  // Views of the state, copied out.
  struct Account {
    std::int64_t id = 0;
    std::string username;
    std::optional<std::string> publicName;
    std::string deviceID;  // lower-case UUID text
    std::string accessToken;
    std::string deviceKey;
    std::string recoveryCode;
    std::int64_t unread = 0;
  };
  struct Device {
    std::int64_t id = 0;
    std::int64_t accountID = 0;
    std::string label;
    std::optional<std::int64_t> activeServerID;
  };

  // Starts listening on 127.0.0.1, on `port` when given (0: a free one). Throws
  // std::runtime_error when it cannot.
  explicit PortalTestService(int port = 0);
  // Stops listening and ends every open request.
  ~PortalTestService();
  PortalTestService(const PortalTestService&) = delete;
  PortalTestService& operator=(const PortalTestService&) = delete;

  // "https://127.0.0.1:<port>"
  std::string origin() const;
  int port() const;
  // The CA that signed the server's certificate, PEM; also at caPath().
  const std::string& caPem() const;
  std::string caPath() const;

  void script(Script reply);
  // Lets one held reply go: the one waiting now, or else the next to arrive.
  void release();
  std::size_t pendingScripts() const;

  std::vector<Request> requests() const;
  void clearRequests();

  // State for tests.
  std::vector<Account> accounts() const;
  std::vector<Device> devices() const;
  // Makes an account as the bootstrap endpoint would, for `deviceID` (lower-case UUID).
  Account createAccount(const std::string& deviceID);
  // Replaces the server list (a JSON array of server objects, as sent).
  void setServers(nlohmann::json servers);
  nlohmann::json servers() const;
  // The configuration text for `serverID`; servers without one get a generated text.
  void setConfiguration(std::int64_t serverID, std::string text);
  void setCapabilities(nlohmann::json capabilities);
  // The help desk answers conversation `ticketID` of the account (optionally with a
  // JPEG picture), which counts as one unread message.
  void addSupportReply(std::int64_t accountID, std::int64_t ticketID, const std::string& message,
                       std::optional<std::string> jpeg = std::nullopt);
  nlohmann::json tickets(std::int64_t accountID) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace harbrix
