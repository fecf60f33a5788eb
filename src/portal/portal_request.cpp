/*
 * Checks a service call's path, method, session credentials and JSON body, and assembles a
 * Prepared request from them. make builds the URL from an origin, the API prefix and the
 * percent-encoded path. It then adds headers in a fixed order: client identification, device
 * identifier, bearer token and device key, then Content-Type. Refused input throws before make
 * returns, so a caller gets either a complete request or none.
 */
#include "portal/portal_request.h"

#include <QByteArray>
#include <QString>
#include <cmath>

#include "portal/portal_failure.h"
#include "shared/mac_policy.h"

#ifndef HARBRIX_PORTAL_ORIGIN
#error "HARBRIX_PORTAL_ORIGIN must name the service's HTTPS origin"
#endif

namespace harbrix {
namespace {

// Prepended to every path, so "/support/send" is sent as "/client-portal/support/send".
constexpr std::string_view apiPrefix = "/client-portal";
constexpr std::size_t maxHeaderBytes = 8192;
constexpr std::size_t maxDeviceKeyCharacters = 128;

bool validPath(std::string_view path) {
  // The path must start with '/'. Its text may hold ".." nowhere, not even inside a segment, so
  // "/a..b" fails as well; '?' and '#' are refused outright.
  if (path.empty() || path.front() != '/') return false;
  if (path.find("..") != std::string_view::npos) return false;
  if (path.find_first_of("?#") != std::string_view::npos) return false;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    // A non-ASCII scalar has every UTF-8 byte at 0x80 or above.
    if (byte > 127) return false;
    // Tab, line feed, vertical tab, form feed, carriage return and space are refused; other
    // control bytes (below 9, 14 to 31, and 127) pass here and are percent-encoded by make.
    if ((byte >= 9 && byte <= 13) || byte == ' ') return false;
  }
  return true;
}

// Only texts, finite numbers, Booleans, null, arrays and objects of the same.
bool serialisable(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::boolean:
    case nlohmann::json::value_t::string:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return true;
    case nlohmann::json::value_t::number_float:
      // NaN and the infinities are refused, as JSON has no notation for them.
      return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      // Iterating an object visits its values, so keys are not checked here.
      for (const auto& element : value) {
        if (!serialisable(element)) return false;
      }
      return true;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return false;
  }
  return false;
}

// Example: a POST to "/support/42/reply" or "/support/send" gets the larger cap, while a GET to
// either path or a POST to "/support/list" does not.
bool supportPost(std::string_view path, std::string_view method) {
  if (method != "POST") return false;
  if (path == "/support/send") return true;
  return path.starts_with("/support/") && path.ends_with("/reply");
}

std::string lowerUuid(const QUuid& id) {
  return id.toString(QUuid::WithoutBraces).toLower().toStdString();
}

}  // namespace

std::optional<std::string_view> PortalRequest::Prepared::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value.view();
  }
  return std::nullopt;
}

const QUrl& PortalRequest::origin() {
  static const QUrl value(QStringLiteral(HARBRIX_PORTAL_ORIGIN), QUrl::StrictMode);
  return value;
}

bool PortalRequest::validHeader(std::string_view value) {
  // Example: "abc" passes; an empty value, one of 8,193 bytes, or one holding a space or any byte
  // above 126 fails.
  if (value.empty() || value.size() > maxHeaderBytes) return false;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126) return false;
  }
  return true;
}

PortalRequest::Prepared PortalRequest::make(std::string_view path, std::string_view method,
                                            const std::optional<MacSession>& session,
                                            const std::optional<QUuid>& deviceID,
                                            const std::optional<nlohmann::json>& body) {
  return make(origin(), path, method, session, deviceID, body);
}

PortalRequest::Prepared PortalRequest::make(const QUrl& origin, std::string_view path,
                                            std::string_view method,
                                            const std::optional<MacSession>& session,
                                            const std::optional<QUuid>& deviceID,
                                            const std::optional<nlohmann::json>& body) {
  if (!validPath(path)) throw PortalFailure::invalidRequest();
  if (method != "GET" && method != "POST" && method != "DELETE") {
    throw PortalFailure::invalidRequest();
  }

  Prepared request;
  // The path rules leave ASCII control characters and '%' in: they are
  // percent-encoded so that nothing in the path can change the URL's structure.
  std::string fullPath(apiPrefix);
  fullPath += path;
  // Everything outside the unreserved characters and this exclude list is encoded, '%' included,
  // so "/a%2Fb" becomes "/a%252Fb" and cannot smuggle an encoded slash.
  const QByteArray encoded = QByteArray(fullPath.data(), static_cast<qsizetype>(fullPath.size()))
                                 .toPercentEncoding("/!$&'()*+,;=:@");
  request.url = origin;
  request.url.setPath(QString::fromLatin1(encoded), QUrl::StrictMode);
  request.method = std::string(method);

  const auto add = [&request](std::string name, std::string_view value) {
    request.headers.emplace_back(std::move(name), Secret(value));
  };
  add("Accept", "application/json");
  add("X-Client-App", "harbrix");
  add("X-Client-Platform", MacPolicy::platform);

  // The session's own device identifier is used over deviceID, so at most one X-Device-Id is
  // added.
  if (session) {
    add("X-Device-Id", lowerUuid(session->deviceID));
  } else if (deviceID) {
    add("X-Device-Id", lowerUuid(*deviceID));
  }

  if (session) {
    if (!validHeader(session->token.view())) throw PortalFailure::invalidRequest();
    if (!validHeader(session->deviceKey.view()) ||
        session->deviceKey.size() > maxDeviceKeyCharacters) {
      throw PortalFailure::invalidRequest();
    }
    // The resume call carries only the device key, not the bearer token.
    if (path != "/auth/auto/resume") {
      Secret bearer("Bearer ");
      bearer.append(session->token);
      request.headers.emplace_back("Authorization", std::move(bearer));
    }
    request.headers.emplace_back("X-App-Device-Key", session->deviceKey.clone());
  }

  if (body) {
    // The body must be an object; a top-level array or scalar is refused even though it would
    // serialise.
    if (!body->is_object() || !serialisable(*body)) throw PortalFailure::invalidRequest();
    Secret bytes = Secret::adopt(body->dump());
    // Example: a 70,000-byte body passes for a POST to "/support/send" (cap 1,000,000) but is
    // refused on any other call (cap 65,536).
    const std::size_t limit = supportPost(path, method) ? maxSupportBodyBytes : maxBodyBytes;
    if (bytes.size() > limit) throw PortalFailure::invalidRequest();
    request.body = std::move(bytes);
    add("Content-Type", "application/json");
  }
  return request;
}

}  // namespace harbrix
