/*
 * Turns netextd's argument list into a ServiceOptions, starting from the struct's defaults and
 * overwriting the field each flag names. Arguments are read in order; every flag but --help, -h
 * and --no-kernel-descriptor-refusal takes the next argument as its value, and a repeated flag
 * keeps its last value. Names and timeouts are checked as they are read, the five path options
 * only after the loop. The first problem ends parsing with nullopt and one message in *error.
 */
#include "platform/service/service_options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <utility>

namespace harbrix::platform {

// The defaults named here are only text; the values that apply are ServiceOptions' initialisers.
const char* const kServiceUsage =
    "Usage: netextd [options]\n"
    "The VPN service: keeps VPN profiles, runs packet-tunnel providers and their\n"
    "network settings, and installs system extensions. Runs as root.\n"
    "\n"
    "  --socket PATH             Unix socket to listen on (default /run/netextd/netextd.sock)\n"
    "  --state-dir DIR           where the VPN profiles are kept (default /var/lib/netextd)\n"
    "  --registry-dir DIR        where activated system extensions are installed\n"
    "                            (default /var/lib/netextd/SystemExtensions)\n"
    "  --applications-dir DIR    extensions are activated only from apps directly in it\n"
    "                            (default /Applications)\n"
    "  --resolv-conf PATH        resolv.conf written when systemd-resolved is absent\n"
    "                            (default /etc/resolv.conf)\n"
    "  --interface NAME          name of the tunnel interface (default harbrix0)\n"
    "  --group NAME              besides root, only members of this group may start,\n"
    "                            stop and remove tunnels, save profiles and activate or\n"
    "                            remove extensions (default harbrix)\n"
    "  --provider-user NAME      the system account providers run as, one of their own\n"
    "                            (default harbrix-tunnel)\n"
    "  --stop-timeout-ms N       how long a stopping provider may take (default 5000)\n"
    "  --settings-timeout-ms N   how long applying network settings may take (default 5000)\n"
    "  --hello-timeout-ms N      how long a new connection may take to say hello (default 5000)\n"
    "  --start-timeout-ms N      how long a provider may take to start (default 60000)\n"
    "  --help                    show this text\n";

namespace {

// Accepts only a whole decimal count from 1 to 600000 with nothing after it: from_chars stops at
// the first non-digit, so "500ms" leaves end short of the text's end and is refused, as are "0",
// "-5", "+5", an empty string and an overflowing number; on failure *out is left untouched.
bool parseMillis(const std::string& text, std::chrono::milliseconds* out) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 600000)
    return false;
  *out = std::chrono::milliseconds(value);
  return true;
}

// At most 15 characters, so the name and its terminating NUL fit the kernel's 16-byte interface
// name, and only ASCII letters, digits, '-' and '_': "harbrix0" passes, "tun/0" and "tun 0" fail.
bool validInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace

// *help is cleared first so a caller can tell --help (nullopt, *help true) from an error (nullopt,
// *help false, *error set); *error is written only on failure.
std::optional<ServiceOptions> parseServiceOptions(const std::vector<std::string>& args, bool* help,
                                                  std::string* error) {
  ServiceOptions options;
  *help = false;
  // Every option but these takes a value.
  static constexpr std::array<std::string_view, 12> kValueFlags = {"--applications-dir",
                                                                   "--socket",
                                                                   "--state-dir",
                                                                   "--registry-dir",
                                                                   "--resolv-conf",
                                                                   "--interface",
                                                                   "--stop-timeout-ms",
                                                                   "--settings-timeout-ms",
                                                                   "--group",
                                                                   "--hello-timeout-ms",
                                                                   "--start-timeout-ms",
                                                                   "--provider-user"};
  // Index-based because a value flag moves i past its value: {"--group", "ops", "--interface",
  // "tun0"} visits only i = 0 and i = 2.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Returns at once wherever it stands, unless an earlier argument already failed.
    if (flag == "--help" || flag == "-h") {
      *help = true;
      return std::nullopt;
    }
    // The one flag without a value besides help; it clears kernelRefusesDescriptors, which
    // defaults to true.
    if (flag == "--no-kernel-descriptor-refusal") {
      options.kernelRefusesDescriptors = false;
      continue;
    }
    // A word starting with '-' is reported as an unknown option, any other as a stray argument.
    if (std::find(kValueFlags.begin(), kValueFlags.end(), flag) == kValueFlags.end()) {
      *error = (flag.starts_with("-") ? "unknown option " : "unexpected argument ") + flag;
      return std::nullopt;
    }
    if (i + 1 >= args.size()) {
      *error = "missing value for " + flag;
      return std::nullopt;
    }
    // Pre-increment puts i on the value, so the loop's ++i lands on the next flag; the value is
    // taken as is even when it starts with '-', so "--group --help" sets the group to "--help".
    const std::string& value = args[++i];
    if (flag == "--socket")
      options.socketPath = value;
    else if (flag == "--state-dir")
      options.stateDir = value;
    else if (flag == "--registry-dir")
      options.registryDir = value;
    else if (flag == "--resolv-conf")
      options.resolvConfPath = value;
    else if (flag == "--applications-dir")
      options.applicationsDir = value;
    else if (flag == "--group") {
      // 1 to 32 characters with no ':', '/' or newline; nothing else about the name is checked
      // here.
      if (value.empty() || value.size() > 32 || value.find_first_of(":/\n") != std::string::npos) {
        *error = "invalid group name for --group: " + value;
        return std::nullopt;
      }
      options.group = value;
    } else if (flag == "--provider-user") {
      if (value.empty() || value.size() > 32 || value.find_first_of(":/\n") != std::string::npos) {
        *error = "invalid account name for --provider-user: " + value;
        return std::nullopt;
      }
      options.providerUser = value;
    } else if (flag == "--interface") {
      if (!validInterfaceName(value)) {
        *error = "invalid interface name for --interface: " + value;
        return std::nullopt;
      }
      options.interfaceName = value;
    } else if (flag == "--stop-timeout-ms") {
      if (!parseMillis(value, &options.stopTimeout)) {
        *error = "invalid --stop-timeout-ms: " + value;
        return std::nullopt;
      }
    } else if (flag == "--hello-timeout-ms") {
      if (!parseMillis(value, &options.helloTimeout)) {
        *error = "invalid --hello-timeout-ms: " + value;
        return std::nullopt;
      }
    } else if (flag == "--start-timeout-ms") {
      if (!parseMillis(value, &options.startTimeout)) {
        *error = "invalid --start-timeout-ms: " + value;
        return std::nullopt;
      }
    } else if (flag == "--settings-timeout-ms") {
      if (!parseMillis(value, &options.settingsTimeout)) {
        *error = "invalid --settings-timeout-ms: " + value;
        return std::nullopt;
      }
    }
  }
  // Checked after the loop so defaults and given values pass the same test; an empty or relative
  // value such as "run/x.sock" is refused, naming its flag.
  const std::pair<const char*, const std::filesystem::path*> paths[] = {
      {"--socket", &options.socketPath},
      {"--state-dir", &options.stateDir},
      {"--registry-dir", &options.registryDir},
      {"--resolv-conf", &options.resolvConfPath},
      {"--applications-dir", &options.applicationsDir}};
  for (const auto& [flag, path] : paths) {
    if (path->empty() || !path->is_absolute()) {
      *error = std::string(flag) + " needs an absolute path, not '" + path->string() + "'";
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace harbrix::platform
