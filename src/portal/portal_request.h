#pragma once
// Turns one service call into a ready request to the service's API, or refuses it
// before anything is sent. The only place where the service's URL, the client
// identification headers and the session's credentials are put on a request.

#include <QUrl>
#include <QUuid>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "portal/mac_session.h"
#include "shared/secret.h"

namespace harbrix {

class PortalRequest {
 public:
  PortalRequest() = delete;

  // A request ready to send. It holds credentials (the bearer token and device key
  // headers, a recovery code in the body): it is move-only and never printed.
  struct Prepared {
    QUrl url;
    std::string method;
    // Header names and values in the order they were set.
    std::vector<std::pair<std::string, Secret>> headers;
    // The serialised JSON body; none means no body and no "Content-Type".
    std::optional<Secret> body;
    // The longest wait for further data.
    std::chrono::seconds timeout{15};

    // The value of the header `name` (exact spelling), or none; valid while the
    // request lives.
    std::optional<std::string_view> header(std::string_view name) const;
  };

  static constexpr std::size_t maxBodyBytes = 65536;
  static constexpr std::size_t maxSupportBodyBytes = 1000000;

  // The service's base URL: the HTTPS origin compiled into the app.
  static const QUrl& origin();

  // Builds the request for `path` (below the API prefix, beginning with "/") and
  // `method` ("GET", "POST" or "DELETE"). `session` is given for calls made for a
  // signed-in account; `deviceID` instead for the calls that establish one (the
  // session's identifier wins when both are given). `body` is a JSON object or none.
  // Throws `PortalFailure::invalidRequest()` for any refused input; a body that passed
  // the checks but cannot be serialised (a text that is not UTF-8) throws the JSON
  // library's own error.
  static Prepared make(std::string_view path, std::string_view method,
                       const std::optional<MacSession>& session,
                       const std::optional<QUuid>& deviceID,
                       const std::optional<nlohmann::json>& body);

  // The same against another origin (the service client's test constructor).
  static Prepared make(const QUrl& origin, std::string_view path, std::string_view method,
                       const std::optional<MacSession>& session,
                       const std::optional<QUuid>& deviceID,
                       const std::optional<nlohmann::json>& body);

  // Whether a credential may be sent as a header value: 1 to 8,192 UTF-8 bytes, each
  // character printable ASCII without space (33 to 126).
  static bool validHeader(std::string_view value);
};

}  // namespace harbrix
