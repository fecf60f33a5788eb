/*
 * Runs netextd and the real extension in the client namespace of a two-namespace pair and a peer
 * daemon in the server namespace, driving both from the test process. SetUp starts netextd with a
 * notification socket and waits for READY=1, builds an app bundle around the extension, then
 * activates it and saves a profile over the service connection; startTunnel, connect, disconnect,
 * status and counters all need the manager that saveProfile creates. Asynchronous replies land in
 * heap-held Answer objects that spinUntil polls. spinUntil wakes on Qt events, on file changes in
 * the folder SetUp registers, or after a short recheck interval.
 */
#include "tunnel_end_to_end.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <tuple>

#include "provider_account.h"
#include "shared/mac_policy.h"
#include "shared/unique_fd.h"

namespace harbrix::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::NEServiceConnection;
using platform::NETunnelProviderManager;
using platform::NEVPNStatus;
using platform::PlatformError;

// Creates the process's one QCoreApplication on first use; argc and argv are static because the
// application keeps referring to them for as long as it exists.
QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "harbrix_tunnel_netns_tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  return *QCoreApplication::instance();
}

// Filled by a callback that may still arrive after its waiter gave up, so it
// lives on the heap rather than in the waiter's frame.
template <typename T>
struct Answer {
  // Set only by the reply callback; value means nothing until done is true.
  bool done = false;
  T value{};
};

// The callback captures the shared pointer by value, so if spinUntil times out and the waiter
// returns, a late reply still writes to a live object.
template <typename T>
std::shared_ptr<Answer<T>> answer() {
  return std::make_shared<Answer<T>>();
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

#if defined(HARBRIX_NETEXTD_PATH) && defined(HARBRIX_TUNNEL_PATH)
// The paths come from build definitions; an empty kNetextd or kTunnel makes endToEndSkipReason
// skip, while an empty kEngine only fails startServer for a harbrix-engine peer.
constexpr const char* kNetextd = HARBRIX_NETEXTD_PATH;
constexpr const char* kTunnel = HARBRIX_TUNNEL_PATH;
#else
constexpr const char* kNetextd = "";
constexpr const char* kTunnel = "";
#endif
#if defined(HARBRIX_ENGINE_PATH)
constexpr const char* kEngine = HARBRIX_ENGINE_PATH;
#else
constexpr const char* kEngine = "";
#endif

// Binds the datagram socket on which a daemon started with NOTIFY_SOCKET
// set to `path` announces itself (the service manager's protocol). A path,
// not an abstract name: the daemon runs in another network namespace.
UniqueFd notificationSocket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The path needs room for a terminating zero in sun_path, hence >=; on Linux, where sun_path
  // holds 108 bytes, a 108-character path returns an empty descriptor.
  if (text.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, text.data(), text.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    fd.reset();
  return fd;
}

// Waits for "READY=1" on `notify`; false when `pid` exits first or after
// `limit` (a bound for a daemon that hangs at start, not the signal).
bool announcedReady(int notify, pid_t pid, std::chrono::milliseconds limit) {
  // The pidfd becomes readable when the process exits, so a daemon that dies at start ends the
  // wait at once instead of after `limit`.
  const UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exited) return false;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Rounding up means 0.4 ms left becomes a 1 ms poll rather than a zero timeout that would
    // spin.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{notify, POLLIN, 0}, {exited.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    // Both EINTR and a poll timeout go round again, and the deadline check above ends the loop.
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    if (fds[0].revents & POLLIN) {
      char message[256];
      // Each recv takes one datagram; messages without READY=1 are ignored and the wait goes on.
      const ssize_t n = ::recv(notify, message, sizeof message - 1, MSG_DONTWAIT);
      if (n > 0 && std::string_view(message, static_cast<size_t>(n)).find("READY=1") !=
                       std::string_view::npos)
        return true;
    } else if (fds[1].revents != 0) {
      return false;
    }
  }
}

// The folder whose changes wake spinUntil: the running test's own.
fs::path& watchedFolder() {
  // Empty until SetUp fills it; while it is empty, spinUntil wakes only on Qt events and its
  // recheck timer.
  static fs::path folder;
  return folder;
}

}  // namespace

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // The loop sleeps until something that can change the answer happens: a Qt
  // event (the service's replies and status changes come in on its socket)
  // or a change in the test's folder (netextd's socket, every background
  // process's output, tcpdump's captures). A peer's handshake seen through
  // `wg show` or a socket seen through `ss` announce themselves nowhere;
  // they are looked at again after kRecheck without either.
  constexpr auto kRecheck = 50ms;
  // done() is tested before the deadline, so a condition that already holds returns true even with
  // a zero timeout.
  const auto deadline = Clock::now() + timeout;
  UniqueFd watch;
  std::unique_ptr<QSocketNotifier> changes;
  if (!watchedFolder().empty()) {
    // Non-blocking, so the drain loop below stops once the queue is empty (read returns -1 with
    // EAGAIN).
    watch.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch && ::inotify_add_watch(watch.get(), watchedFolder().c_str(),
                                     IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) >= 0) {
      changes = std::make_unique<QSocketNotifier>(watch.get(), QSocketNotifier::Read);
      // The events' contents are not used, only the wakeup. Draining is what matters: an unread
      // inotify descriptor stays readable, and processEvents would then return at once, over and
      // over.
      QObject::connect(changes.get(), &QSocketNotifier::activated, [&watch] {
        char events[4096];
        while (::read(watch.get(), events, sizeof events) > 0) {
        }
      });
    }
  }
  // Expiry of this timer is itself an event, which caps each sleep of processEvents. With 120 ms
  // left the sleep is 50 ms; with 30 ms left it is 30 ms.
  QTimer bound;
  bound.setSingleShot(true);
  while (!done()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    bound.start(std::min<std::chrono::milliseconds>(left, kRecheck));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

std::string serverEndpoint(bool ipv6Underlay) {
  const std::string port = std::to_string(kServerPort);
  // IPv6 literals are bracketed so the port's colon is unambiguous. True gives "[fd00::1]:51820".
  return ipv6Underlay ? "[" + std::string(kServerUnderlay6) + "]:" + port
                      : std::string(netns::NetnsPair::rightAddress) + ":" + port;
}

std::string manyAllowedIPs(int count) {
  std::string list = "0.0.0.0/0";
  for (int i = 1; i < count; ++i) {
    list += ", 172." + std::to_string(16 + i / 256) + "." + std::to_string(i % 256) + ".0/24";
  }
  return list;
}

ServerOptions dualStackServer() {
  ServerOptions options;
  // Appended to the defaults, so the IPv4 tunnel address and allowed IP stay as well.
  options.addresses.push_back(std::string(kServerTunnelAddress6) + "/64");
  options.clientAllowedIPs.push_back(std::string(kClientTunnelAddress6) + "/128");
  return options;
}

ClientOptions dualStackClient() {
  ClientOptions options;
  options.addresses += std::string(", ") + kClientTunnelAddress6 + "/128";
  options.allowedIPs += ", ::/0";
  return options;
}

std::optional<std::string> endToEndSkipReason(std::vector<std::string> tools) {
  if (std::string(kNetextd).empty() || std::string(kTunnel).empty())
    return std::string("this build has no netextd or harbrix-tunnel");
  // `tools` is taken by value and extended with the tools every end-to-end case uses.
  tools.insert(tools.end(), {"wireguard-go", "wg", "ping"});
  return netns::netnsSkipReason(tools);
}

void TunnelEndToEnd::SetUp() {
  if (auto why = endToEndSkipReason()) GTEST_SKIP() << *why;
  // netextd runs the extension as its own account, as installed.
  if (auto problem = harbrix::testing::ensureProviderAccount()) {
    // A problem flagged as the machine's skips the test; any other problem fails it.
    if (problem->machine) GTEST_SKIP() << problem->why;
    FAIL() << problem->why;
  }
  application();
  net = std::make_unique<netns::NetnsPair>("ext");
  dir = net->tempDir();
  // Must be set before the first spinUntil below, or waits would rely on the recheck timer alone.
  watchedFolder() = dir;
  clientKeys = netns::generateKeyPair(*net, "client");
  serverKeys = netns::generateKeyPair(*net, "server");
  makeBundle(kTunnel);

  const fs::path socket = dir / "netextd.sock";
  resolvConf = dir / "resolv.conf";
  // The resolver file starts as kHostResolverText, so a test can compare it after a stop to see
  // that the namespace's resolver came back.
  writeText(resolvConf, kHostResolverText);
  std::vector<std::string> command = serviceLauncher();
  command.insert(
      command.end(),
      {kNetextd, "--socket", socket.string(), "--state-dir", (dir / "state").string(),
       "--registry-dir", (dir / "registry").string(), "--resolv-conf", resolvConf.string(),
       "--applications-dir", dir.string(), "--interface", "harbrix0", "--stop-timeout-ms", "5000"});
  // netextd announces once its socket listens; a socket file alone may still
  // refuse connections.
  const fs::path notifyPath = dir / "notify.sock";
  // Bound before netextd starts, so its READY datagram always has a socket to reach.
  const UniqueFd notify = notificationSocket(notifyPath);
  ASSERT_TRUE(notify) << "cannot bind " << notifyPath;
  netextd = &net->start(net->left(), command, {"NOTIFY_SOCKET=" + notifyPath.string()});
  // Readiness is awaited because the socket file can exist before netextd accepts connections; the
  // exists check then confirms the path the service connection will use.
  ASSERT_TRUE(announcedReady(notify.get(), netextd->pid(), 60s)) << netextd->output();
  ASSERT_TRUE(fs::exists(socket)) << netextd->output();

  service =
      std::make_shared<NEServiceConnection>(QString::fromStdString(socket.string()),
                                            QString::fromStdString(std::string(MacPolicy::appID)));
  ASSERT_NO_FATAL_FAILURE(activate());
  ASSERT_NO_FATAL_FAILURE(saveProfile());
}

void TunnelEndToEnd::makeBundle(const std::string& executable) {
  // The Info.json identifiers and executable name are what activation reads; the executable is
  // copied so the bundle lives inside the test's folder.
  bundle = dir / "Harbrix App.app";
  const fs::path extension = bundle / "Contents" / "Library" / "SystemExtensions" /
                             (std::string(MacPolicy::providerID) + ".systemextension");
  fs::create_directories(extension);
  fs::create_directories(bundle / "Contents" / "MacOS");
  writeText(bundle / "Contents" / "Info.json",
            nlohmann::json{{"CFBundleIdentifier", MacPolicy::appID},
                           {"CFBundleShortVersionString", "1.0"},
                           {"CFBundleVersion", "1"}}
                .dump());
  writeText(extension / "Info.json", nlohmann::json{{"CFBundleIdentifier", MacPolicy::providerID},
                                                    {"CFBundleShortVersionString", "1.0"},
                                                    {"CFBundleVersion", "1"},
                                                    {"CFBundleExecutable", "harbrix-tunnel"}}
                                         .dump());
  fs::copy_file(executable, extension / "harbrix-tunnel", fs::copy_options::overwrite_existing);
  ::chmod((extension / "harbrix-tunnel").c_str(), 0755);
}

void TunnelEndToEnd::activate() {
  auto replied = answer<std::optional<PlatformError>>();
  service->send(
      {{"type", "activate"}, {"identifier", MacPolicy::providerID}, {"bundle", bundle.string()}},
      [replied](std::optional<PlatformError> e, const nlohmann::json&) {
        replied->done = true;
        replied->value = e;
      });
  // On timeout the assertion fails and the method returns; a later reply still lands in `replied`,
  // which the callback keeps alive.
  ASSERT_TRUE(spinUntil([&] { return replied->done; }, 10s));
  const auto& error = replied->value;
  ASSERT_FALSE(error) << error->domain << " " << error->code << " " << error->message;
}

void TunnelEndToEnd::saveProfile() {
  // The manager keeps the service connection; the status, start, stop and provider messages of
  // later calls all go through it.
  manager = NETunnelProviderManager::create(service);
  platform::NETunnelProviderProtocol protocol;
  protocol.providerBundleIdentifier = QString::fromStdString(std::string(MacPolicy::providerID));
  protocol.serverAddress = "Harbrix";
  manager->protocolConfiguration = protocol;
  manager->localizedDescription = "Harbrix App";
  manager->enabled = true;
  auto saved = answer<std::optional<PlatformError>>();
  manager->saveToPreferences([saved](std::optional<PlatformError> e) {
    saved->done = true;
    saved->value = e;
  });
  ASSERT_TRUE(spinUntil([&] { return saved->done; }, 10s));
  ASSERT_FALSE(saved->value) << saved->value->message;
}

void TunnelEndToEnd::startServer(const ServerOptions& options) {
  serverInterface = netns::uniqueName("hxs");
  if (options.peer == PeerKind::harbrixEngine) {
    ASSERT_FALSE(std::string(kEngine).empty()) << "this build has no harbrix-engine";
    serverDaemon = &net->start(net->right(), {kEngine, "-f", serverInterface});
  } else {
    serverDaemon = &netns::startWireguardGo(*net, net->right(), serverInterface);
  }
  // `wg set` needs the daemon's control socket, so it is awaited first.
  ASSERT_TRUE(netns::waitForUapiSocket(serverInterface, 10s)) << serverDaemon->output();
  std::string allowed;
  for (const auto& prefix : options.clientAllowedIPs)
    allowed += (allowed.empty() ? "" : ",") + prefix;
  std::vector<std::vector<std::string>> commands = {
      {"wg", "set", serverInterface, "private-key", serverKeys.privateKeyFile, "listen-port",
       std::to_string(kServerPort), "peer", clientKeys.publicKey, "allowed-ips", allowed},
  };
  for (const auto& address : options.addresses) {
    std::vector<std::string> add = {"ip", "address", "add", address, "dev", serverInterface};
    // nodad makes an IPv6 address usable at once instead of tentative during duplicate address
    // detection.
    if (address.find(':') != std::string::npos) add.push_back("nodad");
    commands.push_back(add);
  }
  if (options.mtu > 0)
    commands.push_back({"ip", "link", "set", serverInterface, "mtu", std::to_string(options.mtu)});
  commands.push_back({"ip", "link", "set", serverInterface, "up"});
  // Commands run in order: key, port and peer first, then addresses, MTU and finally link up.
  for (const auto& command : commands) {
    const auto r = net->run(net->right(), command);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  if (!options.engineSettings.empty()) {
    // Extra settings go straight to the control socket as a set request; a reply without errno=0
    // fails the test.
    const auto reply =
        netns::uapiExchange(serverInterface, "set=1\n" + options.engineSettings + "\n");
    ASSERT_TRUE(reply);
    ASSERT_NE(reply->find("errno=0"), std::string::npos) << *reply;
  }
}

std::string TunnelEndToEnd::configuration(const ClientOptions& options) const {
  // With default options the text holds an MTU = 1420 line; an mtu of nullopt omits it.
  // interfaceLines follow it, before the [Peer] section.
  std::string text = "[Interface]\nPrivateKey = " + clientKeys.privateKey +
                     "\nAddress = " + options.addresses + "\n";
  if (options.mtu) text += "MTU = " + std::to_string(*options.mtu) + "\n";
  text += options.interfaceLines;
  // A full tunnel by default: the engine's own packets must pass it by, as
  // the packets of the provider's account.
  text += "\n[Peer]\nPublicKey = " + serverKeys.publicKey + "\nAllowedIPs = " + options.allowedIPs +
          "\nEndpoint = " + options.endpoint + "\nPersistentKeepalive = 25\n";
  return text;
}

void TunnelEndToEnd::startTunnel(const std::string& text) {
  auto accepted = answer<std::optional<PlatformError>>();
  // The text is passed as the single option "configuration-v1", wrapped in Secret.
  manager->connection().startVPNTunnel(platform::singleOption("configuration-v1", Secret(text)),
                                       [accepted](std::optional<PlatformError> e) {
                                         accepted->done = true;
                                         accepted->value = e;
                                       });
  ASSERT_TRUE(spinUntil([&] { return accepted->done; }, 10s));
  ASSERT_FALSE(accepted->value) << accepted->value->message;
}

void TunnelEndToEnd::connect(const std::string& text) {
  ASSERT_NO_FATAL_FAILURE(startTunnel(text));
  // Waiting for either state ends the wait early when the start fails, instead of running out the
  // 30 seconds; the assertion then requires connected.
  ASSERT_TRUE(spinUntil(
      [&] { return status() == NEVPNStatus::connected || status() == NEVPNStatus::disconnected; },
      30s))
      << netextd->output();
  ASSERT_EQ(status(), NEVPNStatus::connected) << netextd->output();
}

void TunnelEndToEnd::disconnect() {
  manager->connection().stopVPNTunnel();
  ASSERT_TRUE(spinUntil([&] { return status() == NEVPNStatus::disconnected; }, 15s))
      << netextd->output();
}

void TunnelEndToEnd::addUnderlayIPv6() {
  // Both ends get nodad addresses, so pings and endpoints over fd00::/64 work at once.
  for (const auto& [ns, veth, address] :
       {std::tuple{net->right(), net->rightVeth(), kServerUnderlay6},
        std::tuple{net->left(), net->leftVeth(), kClientUnderlay6}}) {
    const auto r = net->run(
        ns, {"ip", "-6", "address", "add", std::string(address) + "/64", "dev", veth, "nodad"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
}

void TunnelEndToEnd::setUnderlayMtu(int mtu) {
  for (const auto& [ns, veth] :
       {std::pair{net->left(), net->leftVeth()}, std::pair{net->right(), net->rightVeth()}}) {
    const auto r = net->run(ns, {"ip", "link", "set", veth, "mtu", std::to_string(mtu)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
}

netns::BackgroundProcess& TunnelEndToEnd::startUnderlayCapture(const std::string& file) {
  // -U writes each packet as it is captured, so capturedPackets can read the file mid-capture; -Z
  // root keeps tcpdump from switching to another user before writing.
  auto& capture = net->start(net->left(), {"tcpdump", "-i", net->leftVeth(), "-n",
                                           "--immediate-mode", "-U", "-Z", "root", "-w", file});
  // An EXPECT rather than an ASSERT, because the method has to return the reference either way.
  EXPECT_TRUE(
      spinUntil([&] { return capture.output().find("listening on") != std::string::npos; }, 10s))
      << capture.output();
  return capture;
}

std::vector<std::string> TunnelEndToEnd::capturedPackets(const std::string& file,
                                                         const std::string& filter) {
  const auto r = net->run("", {"tcpdump", "-r", file, "-n", filter});
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    // The "reading from file" header and blank lines are dropped, leaving one line per matching
    // packet.
    if (!line.empty() && line.rfind("reading from file", 0) != 0) lines.push_back(line);
  }
  return lines;
}

NEVPNStatus TunnelEndToEnd::status() {
  return manager->connection().status();
}

std::optional<HRXTransfer> TunnelEndToEnd::counters() {
  auto answered = answer<std::optional<QByteArray>>();
  const auto& request = HRXTransfer::request();
  const auto sent = manager->connection().sendProviderMessage(
      QByteArray(reinterpret_cast<const char*>(request.data()),
                 static_cast<qsizetype>(request.size())),
      [answered](std::optional<QByteArray> r) {
        answered->done = true;
        answered->value = std::move(r);
      });
  // Returns nullopt when sendProviderMessage yields a value (treated here as failure to send),
  // when no reply comes within 10 seconds, or when the reply is empty; otherwise the reply bytes
  // are decoded.
  if (sent || !spinUntil([&] { return answered->done; }, 10s) || !answered->value)
    return std::nullopt;
  const QByteArray& reply = *answered->value;
  return HRXTransfer::decode(
      std::string_view(reply.constData(), static_cast<std::size_t>(reply.size())));
}

netns::CommandResult TunnelEndToEnd::client(const std::vector<std::string>& argv,
                                            std::chrono::milliseconds timeout) {
  return net->run(net->left(), argv, timeout);
}

netns::CommandResult TunnelEndToEnd::server(const std::vector<std::string>& argv,
                                            std::chrono::milliseconds timeout) {
  return net->run(net->right(), argv, timeout);
}

void TunnelEndToEnd::expectNoKeyInOutput() {
  const std::string output = netextd->output();
  // Each private key is searched for both as written and in hex form.
  for (const auto* key : {&clientKeys.privateKey, &serverKeys.privateKey}) {
    EXPECT_EQ(output.find(*key), std::string::npos) << "a private key was printed";
    EXPECT_EQ(output.find(netns::keyToHex(*key)), std::string::npos) << "a private key was printed";
  }
}

}  // namespace harbrix::e2e
