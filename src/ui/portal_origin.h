#pragma once
// Which service the app talks to. The shipped app uses the origin compiled in
// (CMake cache HARBRIX_PORTAL_ORIGIN) and the system's trust store. Whoever
// runs the app may point it at a service on this machine instead, for a local
// test service:
//
//   HARBRIX_PORTAL_ORIGIN=https://127.0.0.1:8443      an HTTPS origin on a
//                                                     loopback host, nothing else
//   HARBRIX_PORTAL_CA_FILE=/path/ca.pem               PEM certificates trusted for
//                                                     that origin, besides the system's
//
// Only loopback hosts are accepted: the stored account's token goes to
// whatever origin the app uses, so an override may never send it off the
// machine. The CA file is accepted only together with an origin override, so
// it never widens trust for the real service.

#include <QProcessEnvironment>
#include <QString>
#include <memory>
#include <variant>

#include "portal/portal_client.h"

namespace harbrix {

// The client for `environment`, or the reason the override was refused.
std::variant<std::unique_ptr<PortalClient>, QString> makeAppPortalClient(
    const QProcessEnvironment& environment);

}  // namespace harbrix
