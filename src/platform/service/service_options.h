#pragma once
// netextd's command line.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace harbrix::platform {

struct ServiceOptions {
  std::filesystem::path socketPath = "/run/netextd/netextd.sock";
  std::filesystem::path stateDir = "/var/lib/netextd";
  std::filesystem::path registryDir = "/var/lib/netextd/SystemExtensions";
  std::filesystem::path resolvConfPath = "/etc/resolv.conf";
  // Extensions are activated only from apps that lie directly in this folder.
  std::filesystem::path applicationsDir = "/Applications";
  std::string interfaceName = "harbrix0";
  // Besides root, only members of this group change the network: start, stop
  // and remove tunnels, save profiles, activate and remove extensions.
  std::string group = "harbrix";
  // The system account providers run as (its own uid and gid); without it
  // no provider is started.
  std::string providerUser = "harbrix-tunnel";
  // How long a stopping provider may take before it is ended.
  std::chrono::milliseconds stopTimeout{5000};
  // How long a new connection may take to say hello.
  std::chrono::milliseconds helloTimeout{5000};
  // How long a provider may take to complete its start.
  std::chrono::milliseconds startTimeout{60000};
  // How long applying the tunnel's network settings may take.
  std::chrono::milliseconds settingsTimeout{5000};
  // Whether the kernel is asked to refuse the descriptors clients pass
  // (SO_PASSRIGHTS); without it netextd works as on kernels that cannot.
  bool kernelRefusesDescriptors = true;
};

extern const char* const kServiceUsage;

// Parses argv; nullopt with *error (or with *help set for --help).
std::optional<ServiceOptions> parseServiceOptions(const std::vector<std::string>& args, bool* help,
                                                  std::string* error);

}  // namespace harbrix::platform
