#pragma once
// A failure the platform reported (loading, saving, removing or starting a VPN
// profile), passed on to the caller with its domain and code unchanged.

#include <exception>
#include <utility>

#include "platform/netext/platform_error.h"

namespace harbrix {

class PlatformFailure : public std::exception {
 public:
  explicit PlatformFailure(platform::PlatformError error) : error_(std::move(error)) {}

  const platform::PlatformError& error() const { return error_; }
  const char* what() const noexcept override { return "the system refused the VPN operation"; }

 private:
  platform::PlatformError error_;
};

}  // namespace harbrix
