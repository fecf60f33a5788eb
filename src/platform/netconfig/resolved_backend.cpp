// The systemd-resolved backend: per-link DNS servers and domains through
// resolvectl, run with an argv of validated values (no shell), its output
// discarded and its run bounded in time.

#include "platform/netconfig/resolved_backend.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/netconfig/helper_process.h"
#include "platform/netconfig/socket_namespace.h"

namespace harbrix::platform::netconfig {

namespace {

constexpr const char* kResolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";
constexpr const char* kResolvectlPaths[] = {"/usr/bin/resolvectl", "/bin/resolvectl"};
constexpr std::chrono::milliseconds kHelperTimeout{1500};

const char* resolvectlPath() {
  for (const char* path : kResolvectlPaths) {
    if (::access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

// Runs resolvectl with `arguments`; true when it exits with status 0 within
// kHelperTimeout and before `deadline`.
bool runResolvectl(
    const std::vector<std::string>& arguments, NetconfigError* error,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
  const char* program = resolvectlPath();
  if (!program) {
    *error = {-ENOENT, "resolvectl is not installed"};
    return false;
  }
  return runHelper(program, arguments,
                   std::min(deadline, std::chrono::steady_clock::now() + kHelperTimeout), error);
}

class ResolvedConfigurator final : public DnsConfigurator {
 public:
  ~ResolvedConfigurator() override { restore(); }

  bool apply(const DnsSettings& settings, NetconfigError* error) override {
    restore();
    DnsChange change;
    change.backend = DnsChange::Backend::resolved;
    change.interfaceName = settings.interfaceName;
    if (settings.beforeChange && !settings.beforeChange(change, error)) return false;
    interfaceName_ = settings.interfaceName;
    applied_ = true;
    for (const auto& arguments : resolvectlArguments(settings)) {
      if (!runResolvectl(arguments, error, settings.deadline)) {
        restore();
        return false;
      }
    }
    return true;
  }

  void restore() override {
    if (!applied_) return;
    applied_ = false;
    revertResolvedLink(interfaceName_);
  }

 private:
  std::string interfaceName_;
  bool applied_ = false;
};

}  // namespace

std::vector<std::vector<std::string>> resolvectlArguments(const DnsSettings& settings) {
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> dns = {"dns", settings.interfaceName};
  for (const IpAddress& server : settings.servers) dns.push_back(server.text());
  commands.push_back(std::move(dns));
  std::vector<std::string> domains = {"domain", settings.interfaceName};
  if (settings.fullTunnel) domains.push_back("~.");
  for (const std::string& domain : settings.searchDomains) domains.push_back(domain);
  if (domains.size() > 2) commands.push_back(std::move(domains));
  return commands;
}

void revertResolvedLink(const std::string& interfaceName) {
  NetconfigError ignored;
  runResolvectl({"revert", interfaceName}, &ignored);
}

std::unique_ptr<DnsConfigurator> makeResolvedConfigurator() {
  return std::make_unique<ResolvedConfigurator>();
}

bool systemdResolvedAvailable() {
  // resolved knows only the links of its own network namespace, and its
  // socket file is seen from every namespace that shares the mount of /run.
  // What tells that it serves ours is where the socket it listens on lives:
  // asked of the kernel's socket diagnostics, which need no privilege.
  // Comparing our namespace with PID 1's (or resolved's) through /proc does
  // not work where netextd runs installed: without CAP_SYS_PTRACE and with
  // ProtectProc=invisible another process's namespace cannot be read, and
  // every host would look like one without resolved.
  return resolvectlPath() && listensInThisNetworkNamespace(kResolvedSocket);
}

}  // namespace harbrix::platform::netconfig
