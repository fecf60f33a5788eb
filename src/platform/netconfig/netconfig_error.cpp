/*
 * Builds an error whose message appends strerror's text for the negative errno code.
 */
#include "platform/netconfig/netconfig_error.h"

#include <cstring>

namespace harbrix::platform::netconfig {

NetconfigError errnoError(int code, const std::string& what) {
  return {code, what + ": " + std::strerror(-code)};
}

}  // namespace harbrix::platform::netconfig
