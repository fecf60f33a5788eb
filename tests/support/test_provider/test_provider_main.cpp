// A packet-tunnel provider for netextd's tests, driven by its start options:
//   "start":    "complete" (default) | "fail" | "stall" | "crash" | "garbage" | "exit"
//   "settings": JSON of network settings to apply before completing the start
//   "stop":     "complete" (default) | "stall"
// App messages: "options" replies the start options as JSON; "echo:<x>"
// replies <x>; "none" replies nothing; "tun" replies the TUN interface name;
// "read" replies the IPv4 destination of the next packet from the tunnel;
// "process" replies JSON of what the process was started with (argv[0], the
// environment, the targets of its open descriptors);
// "caps" replies JSON of the capability sets, the uids, gids, groups and
// NoNewPrivs in /proc/self/status; "probe:<JSON>" replies what runProbe
// (provider_probe.h) could do to the targets it names;
// "crash" aborts; "garbage" writes garbage to the control socket;
// "linger:<port>" passes netextd, on the control socket, a Unix socket whose
// queue holds a TCP socket connected to 127.0.0.1:<port> with unsent data and
// an hour's linger, and replies "refused" when the kernel refused it;
// "last-had-completion" replies "1" when the message before came with a
// completion handler, else "0"; "stderr:<x>" writes <x> to standard error
// and replies the provider's pid; "heavy:<bytes>:<values>" writes netextd, on
// the control socket, a reply to no request made as heavyFrame makes it, then
// replies "sent".

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "heavy_frame.h"
#include "passed_descriptors.h"
#include "platform/netext/ne_packet_tunnel_provider.h"
#include "platform/netext/tunnel_options.h"
#include "platform/netext/wire_protocol.h"
#include "provider_probe.h"

namespace {

using namespace harbrix::platform;
using harbrix::DecodingError;
using harbrix::Secret;

std::string argv0;

std::string text(const TunnelOptions& options, const std::string& key) {
  auto it = options.find(key);
  if (it == options.end()) return {};
  if (auto* s = std::get_if<Secret>(&it->second)) return std::string(s->view());
  return {};
}

// The bytes of virtio-net header in front of each packet read from the TUN
// device `fd`: none unless it was created with IFF_VNET_HDR.
std::size_t vnetHeaderSize(int fd) {
  ifreq request{};
  int size = 0;
  if (fd < 0 || ::ioctl(fd, TUNGETIFF, &request) != 0 || !(request.ifr_flags & IFF_VNET_HDR) ||
      ::ioctl(fd, TUNGETVNETHDRSZ, &size) != 0 || size < 0)
    return 0;
  return static_cast<std::size_t>(size);
}

void writeGarbage() {
  const char garbage[] = "\x00\x00\x00\x05{{{{{";
  [[maybe_unused]] auto n = ::write(3, garbage, sizeof garbage - 1);
}

// Writes all of `frame` on the control socket, which the base class made
// non-blocking; netextd reads it meanwhile.
void writeFrame(const std::string& frame) {
  for (std::size_t sent = 0; sent < frame.size();) {
    const ssize_t n = ::send(3, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{3, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      return;
    }
  }
}

// Whether the kernel refused to pass netextd a descriptor whose last close
// waits for an hour (see the "linger:" message).
bool passLingeringSocket(std::uint16_t port) {
  int tcp = -1;
  const int nested = harbrix::testing::nestedLingeringSocket(port, &tcp);
  if (nested < 0) return false;
  const bool refused =
      harbrix::testing::sendWithRights(3, std::string_view("\0", 1), nested) < 0 && errno == EPERM;
  if (refused) {
    // Still this process's alone: reset, so that its own close does not wait.
    const linger reset{1, 0};
    ::setsockopt(tcp, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::close(tcp);
  ::close(nested);
  return refused;
}

class TestProvider final : public NEPacketTunnelProvider {
 public:
  using NEPacketTunnelProvider::NEPacketTunnelProvider;

  void startTunnel(std::optional<TunnelOptions> options, StartCompletion completion) override {
    hadOptions_ = options.has_value();
    options_ = std::move(options).value_or(TunnelOptions{});
    const std::string mode = text(options_, "start");
    if (mode == "crash") std::abort();
    if (mode == "exit") std::_Exit(3);
    if (mode == "garbage") {
      writeGarbage();
      return;
    }
    if (mode == "stall") {
      stalled_ = std::move(completion);
      return;
    }
    if (mode == "fail") {
      completion(PlatformError{"HarbrixVPN", 3, "VPN tunnel could not start"});
      return;
    }
    const std::string settings = text(options_, "settings");
    if (!settings.empty()) {
      std::optional<TunnelNetworkSettings> parsed;
      try {
        parsed = wire::decodeSettings(nlohmann::json::parse(settings, nullptr, false));
      } catch (const DecodingError& error) {
        completion(PlatformError{"HarbrixVPN", 2, error.what()});
        return;
      }
      // Completed from another thread on purpose: the base class marshals.
      setTunnelNetworkSettings(*parsed, [completion](std::optional<PlatformError> error) {
        std::thread([completion, error] { completion(error); }).detach();
      });
      return;
    }
    completion(std::nullopt);
  }

  void stopTunnel(NEProviderStopReason, StopCompletion completion) override {
    if (text(options_, "stop") == "stall") return;
    completion();
  }

  void handleAppMessage(Bytes message, MessageCompletion completion) override {
    const std::string m(message.begin(), message.end());
    if (m == "last-had-completion") {
      if (completion) completion(Bytes{static_cast<std::uint8_t>(lastHadCompletion_ ? '1' : '0')});
      return;
    }
    lastHadCompletion_ = static_cast<bool>(completion);
    if (m == "crash") std::abort();
    if (m == "garbage") {
      writeGarbage();
      return;
    }
    if (!completion) return;
    if (m == "none") {
      completion(std::nullopt);
    } else if (m == "options") {
      const Secret s = hadOptions_ ? wire::encodeOptions(options_) : Secret("null");
      completion(Bytes(s.bytes().begin(), s.bytes().end()));
    } else if (m.rfind("echo:", 0) == 0) {
      completion(Bytes(m.begin() + 5, m.end()));
    } else if (m == "read") {
      // The next IPv4 packet from the tunnel within 2 seconds (IPv6 neighbour
      // traffic is skipped): its destination.
      std::string answer;
      pollfd p{tunnelFileDescriptor(), POLLIN, 0};
      unsigned char buffer[65536];
      const std::size_t header = vnetHeaderSize(p.fd);
      const unsigned char* packet = buffer + header;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (p.fd >= 0 && answer.empty() && std::chrono::steady_clock::now() < deadline) {
        if (::poll(&p, 1, 100) != 1) continue;
        const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
        if (n >= static_cast<ssize_t>(header + 20) && (packet[0] >> 4) == 4) {
          char text[INET_ADDRSTRLEN];
          ::inet_ntop(AF_INET, packet + 16, text, sizeof text);
          answer = text;
        }
      }
      completion(Bytes(answer.begin(), answer.end()));
    } else if (m == "process") {
      nlohmann::json fds = nlohmann::json::object();
      if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
          if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir)) continue;
          char target[PATH_MAX] = {};
          const std::string link = std::string("/proc/self/fd/") + entry->d_name;
          if (::readlink(link.c_str(), target, sizeof target - 1) > 0) fds[entry->d_name] = target;
        }
        ::closedir(dir);
      }
      nlohmann::json env = nlohmann::json::array();
      for (char** e = environ; *e; ++e) env.push_back(*e);
      const std::string s = nlohmann::json{{"argv0", argv0}, {"env", env}, {"fds", fds}}.dump();
      completion(Bytes(s.begin(), s.end()));
    } else if (m == "caps") {
      nlohmann::json caps = nlohmann::json::object();
      std::ifstream status("/proc/self/status");
      for (std::string line; std::getline(status, line);) {
        const bool wanted = line.rfind("Cap", 0) == 0 || line.rfind("Uid:", 0) == 0 ||
                            line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0 ||
                            line.rfind("NoNewPrivs:", 0) == 0;
        if (wanted && line.find(':') != std::string::npos) {
          const auto colon = line.find(':');
          const auto value = line.find_first_not_of(" \t", colon + 1);
          caps[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
        }
      }
      const std::string s = caps.dump();
      completion(Bytes(s.begin(), s.end()));
    } else if (m.rfind("probe:", 0) == 0) {
      const std::string s =
          harbrix::testing::runProbe(nlohmann::json::parse(m.substr(6), nullptr, false)).dump();
      completion(Bytes(s.begin(), s.end()));
    } else if (m.rfind("stderr:", 0) == 0) {
      for (std::size_t written = 7; written < m.size();) {
        const ssize_t n = ::write(2, m.data() + written, m.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
      }
      const std::string pid = std::to_string(::getpid());
      completion(Bytes(pid.begin(), pid.end()));
    } else if (m.rfind("linger:", 0) == 0) {
      const std::string s =
          passLingeringSocket(static_cast<std::uint16_t>(std::atoi(m.c_str() + 7))) ? "refused"
                                                                                    : "passed";
      completion(Bytes(s.begin(), s.end()));
    } else if (m.rfind("heavy:", 0) == 0) {
      const std::size_t bytes = std::strtoul(m.c_str() + 6, nullptr, 10);
      const std::size_t values = std::strtoul(m.c_str() + m.rfind(':') + 1, nullptr, 10);
      // A reply to an id netextd never used, which it drops once read.
      writeFrame(harbrix::testing::heavyFrame(bytes, values, R"("reply":0)"));
      completion(Bytes{'s', 'e', 'n', 't'});
    } else if (m == "tun") {
      ifreq request{};
      std::string name;
      if (tunnelFileDescriptor() >= 0 &&
          ::ioctl(tunnelFileDescriptor(), TUNGETIFF, &request) == 0) {
        name = request.ifr_name;
      }
      completion(Bytes(name.begin(), name.end()));
    } else {
      completion(Bytes{});
    }
  }

 private:
  TunnelOptions options_;
  bool hadOptions_ = false;
  bool lastHadCompletion_ = false;
  StartCompletion stalled_;
};

}  // namespace

int main(int, char** argv) {
  argv0 = argv[0] ? argv[0] : "";
  NEProvider::startSystemExtensionMode(
      [](asio::io_context& loop) { return std::make_unique<TestProvider>(loop); });
  NEProvider::runMainLoop();
}
