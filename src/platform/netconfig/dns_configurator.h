#pragma once
// Where the tunnel's DNS servers and search domains go while it runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/netconfig/netconfig_error.h"
#include "platform/netconfig/network_validation.h"

namespace harbrix::platform::netconfig {

// The change a backend makes, complete enough to be undone by a later run of
// netextd that never saw the backend object (the change is journalled).
struct DnsChange {
  enum class Backend { resolvConf, resolved };
  // What stood at the resolv.conf path before.
  enum class Original { absent, file, symlink };

  Backend backend = Backend::resolvConf;
  std::string interfaceName;  // resolved: the link whose settings are set
  std::string path;           // resolvConf: the file replaced
  Original original = Original::absent;
  std::string originalContent;        // the file's bytes or the link's target
  std::uint32_t originalMode = 0644;  // of the file
  std::string written;                // what took its place
  bool operator==(const DnsChange&) const = default;
};

struct DnsSettings {
  std::string interfaceName;               // validated by the caller
  std::vector<IpAddress> servers;          // at least one
  std::vector<std::string> searchDomains;  // validated DNS names
  bool fullTunnel = false;                 // all traffic goes through the tunnel
  // apply() gives up (undoing its part) when it cannot finish by then.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // When set, called with the change right before apply() makes it; when it
  // returns false (with *error), apply() fails and changes nothing.
  std::function<bool(const DnsChange&, NetconfigError* error)> beforeChange = nullptr;
};

class DnsConfigurator {
 public:
  virtual ~DnsConfigurator() = default;
  // Puts the settings in place; on failure returns false with *error and
  // leaves the system as it was.
  virtual bool apply(const DnsSettings& settings, NetconfigError* error) = 0;
  // Puts back what apply() replaced. Idempotent; a no-op before apply().
  virtual void restore() = 0;
};

// The resolv.conf file at `path`, replaced atomically and restored.
std::unique_ptr<DnsConfigurator> makeResolvConfConfigurator(const std::string& path);
// systemd-resolved's per-link settings, set and reverted with resolvectl.
std::unique_ptr<DnsConfigurator> makeResolvedConfigurator();

// Puts back what `change` replaced. Idempotent and tolerant: a resolv.conf
// that no longer holds what was written is someone else's newer version and
// stays; reverting a link resolved no longer knows is a no-op.
void undoDnsChange(const DnsChange& change);

// True when systemd-resolved runs and serves the calling thread's network
// namespace: resolvectl is installed, and the socket resolved listens on is
// one of this namespace (resolved knows only the interfaces of its own).
bool systemdResolvedAvailable();

}  // namespace harbrix::platform::netconfig
