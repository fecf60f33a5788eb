/*
 * Gives each failure kind its user-facing text: an activation failure shows its stored payload as
 * it is, the other two kinds a fixed sentence.
 */
#include "app/connection_failure.h"

namespace harbrix {

std::string ConnectionFailure::errorDescription() const {
  switch (kind_) {
    case Kind::activation:
      return payload_;
    case Kind::protocolUnavailable:
      return "This server does not support the selected protocol. Choose Automatic or another "
             "server.";
    case Kind::disconnectTimeout:
      return "The VPN is still disconnecting. Please try again when it is offline.";
  }
  return {};
}

}  // namespace harbrix
