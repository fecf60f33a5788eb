#pragma once
// Where the tunnel's DNS servers and search domains go while it runs.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/netconfig/network_validation.h"

namespace harbrix::platform {

struct DnsSettings {
  std::string interfaceName;             // validated by the caller
  std::vector<IpAddress> servers;        // at least one
  std::vector<std::string> searchDomains;  // validated DNS names
  bool fullTunnel = false;               // all traffic goes through the tunnel
  // apply() gives up (undoing its part) when it cannot finish by then.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

class DnsConfigurator {
 public:
  virtual ~DnsConfigurator() = default;
  // Puts the settings in place; on failure returns false with *error and
  // leaves the system as it was.
  virtual bool apply(const DnsSettings& settings, std::string* error) = 0;
  // Puts back what apply() replaced. Idempotent; a no-op before apply().
  virtual void restore() = 0;
};

// The resolv.conf file at `path`, replaced atomically and restored.
std::unique_ptr<DnsConfigurator> makeResolvConfConfigurator(const std::string& path);
// systemd-resolved's per-link settings, set and reverted with resolvectl.
std::unique_ptr<DnsConfigurator> makeResolvedConfigurator();

// True when systemd-resolved runs and serves this network namespace: its
// socket exists, resolvectl is installed, and the caller shares PID 1's
// network namespace (resolved knows only the interfaces of that namespace).
bool systemdResolvedAvailable();

}  // namespace harbrix::platform
