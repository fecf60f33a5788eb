#pragma once
// The one error of the tunnel's network set-up: what failed and why, and
// the errno of the failure.

#include <string>

namespace harbrix::platform::netconfig {

struct NetconfigError {
  // Negative errno: the failed call's own, -EINVAL for a value refused
  // before anything changed, -EBADMSG for a journal that cannot be read,
  // -EIO for a helper program that failed, -ETIMEDOUT for one out of time.
  int code = 0;
  std::string message;  // one line; names the value or the step
  bool operator==(const NetconfigError&) const = default;
};

// "`what`: <the text of the negative errno `code`>".
NetconfigError errnoError(int code, const std::string& what);

}  // namespace harbrix::platform::netconfig
