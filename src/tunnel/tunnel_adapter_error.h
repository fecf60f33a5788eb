#pragma once
// The tunnel adapter's error: which step of starting (or rebinding) the
// tunnel failed, with a code and a detail where the step has one. Neither
// ever holds key material.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace harbrix {

class TunnelAdapterError : public std::exception {
 public:
  enum class Case {
    invalidState,               // a start while the adapter starts or runs the engine
    invalidDefinition,          // not exactly one peer with an endpoint
    invalidNetworkSettings,     // the definition gives no usable settings (MTU)
    dnsResolution,              // detail: the host; code: the resolver's EAI_* value, 0 on timeout
    setNetworkSettings,         // the service refused the settings; code and detail: its error
    setNetworkSettingsTimeout,  // the service did not apply them in time
    cannotLocateTunnelFileDescriptor,  // no TUN descriptor after the settings; code: errno
    tunnelDevice,                      // the engine cannot use the descriptor; code: errno
    engineConfiguration,               // the engine refused its configuration; code: errno
    engineStart,                       // the engine could not open its sockets; code: errno
    engineRebind,                      // the engine could not rebind its sockets; code: errno
    stopped,                           // the adapter was stopped before the start finished
  };

  explicit TunnelAdapterError(Case c, std::int64_t code = 0, std::string detail = {});

  Case kind() const noexcept { return case_; }
  std::int64_t code() const noexcept { return code_; }
  const std::string& detail() const noexcept { return detail_; }
  // "<what failed>", followed by ": <detail>" and " (<code>)" when present.
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const TunnelAdapterError& a, const TunnelAdapterError& b) {
    return a.case_ == b.case_ && a.code_ == b.code_ && a.detail_ == b.detail_;
  }

 private:
  Case case_;
  std::int64_t code_;
  std::string detail_;
  std::string message_;
};

// What failed, e.g. "the endpoint's host name could not be resolved".
std::string_view failureText(TunnelAdapterError::Case c) noexcept;

}  // namespace harbrix
