#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>

#include "enter_netns.h"
#include "netns_pair.h"
#include "platform/netconfig/network_journal.h"
#include "platform/netconfig/tunnel_network.h"
#include "shared/unique_fd.h"

namespace harbrix::platform::netconfig {
namespace {

using nlohmann::json;

constexpr const char* kPeer4 = "198.51.100.7";  // outside, behind the default route
constexpr const char* kPeer6 = "2001:db8:99::7";
constexpr const char* kLocal4 = "10.201.0.2";  // the namespace's own subnet
// The account the provider runs as in these tests (no such account need exist).
constexpr std::uint32_t kProvider = 4242;
constexpr const char* kOriginalResolvConf = "nameserver 192.0.2.53\n";

using netns::EnterNetns;
namespace fs = std::filesystem;

// A full tunnel with `count` routes: 0.0.0.0/0 and distinct /24s.
std::vector<platform::IpPrefix> manyRoutes(int count) {
  std::vector<platform::IpPrefix> routes = {{"0.0.0.0", 0}};
  for (int i = 1; i < count; ++i) {
    routes.push_back(
        {"172." + std::to_string(16 + i / 256) + "." + std::to_string(i % 256) + ".0", 24});
  }
  return routes;
}

// The system calls by which the tunnel changes the host or its files: a
// netlink request, and the rename that puts a written file in place.
bool changesSomething(long number) {
  switch (number) {
    case SYS_sendto:
    case SYS_sendmsg:
#ifdef SYS_rename
    case SYS_rename:
#endif
    case SYS_renameat:
    case SYS_renameat2:
      return true;
    default:
      return false;
  }
}

// The descriptor of a TUN device that process `pid` holds, copied into this
// process; none when it holds none.
UniqueFd copyTunDescriptor(pid_t pid) {
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::error_code ignored;
  for (const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    if (fs::read_symlink(entry.path(), ignored) != "/dev/net/tun") continue;
    const int number = std::stoi(entry.path().filename().string());
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), number, 0)));
  }
  return {};
}

// Runs `work` in a child process that is traced, and kills it with SIGKILL
// at the `point`-th (from 1) entry into or exit from a system call that
// changes something, so that it dies right before or right after that
// change. A TUN device it holds at that moment is kept alive by a copy of
// its descriptor in *held, as a provider's copy would. False when the child
// ended by itself before that point, with its exit code in *exitCode
// (kCannotTrace when it could not be traced).
constexpr int kCannotTrace = 126;
bool killAtPoint(const std::function<int()>& work, int point, UniqueFd* held, int* exitCode) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kCannotTrace);
    ::raise(SIGSTOP);
    ::_exit(work());
  }
  auto ended = [&](int status) {
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) return false;
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  };
  int status = 0;
  if (::waitpid(child, &status, 0) != child || ended(status)) return false;
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int seen = 0;
  long number = -1;
  int signal = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, child, nullptr, signal);
    signal = 0;
    if (::waitpid(child, &status, 0) != child || ended(status)) return false;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    ::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info);
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) number = static_cast<long>(info.entry.nr);
    if (changesSomething(number) && ++seen == point) break;
  }
  *held = copyTunDescriptor(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return true;
}

// One namespace (the pair's left one) with IPv4 and IPv6 default routes over
// its veth, in which the test thread creates and configures the tunnel.
class TunnelNetworkNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns::netnsSkipReason()) GTEST_SKIP() << *why;
    net_ = std::make_unique<netns::NetnsPair>("nc");
    const std::string& ns = net_->left();
    for (const auto& [namespaceName, argv] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {ns, {"ip", "route", "add", "default", "via", kLocal4}},
             {ns,
              {"ip", "-6", "addr", "add", "2001:db8:1::1/64", "dev", net_->leftVeth(), "nodad"}},
             {net_->right(),
              {"ip", "-6", "addr", "add", "2001:db8:1::2/64", "dev", net_->rightVeth(), "nodad"}},
             {ns,
              {"ip", "-6", "route", "add", "default", "via", "2001:db8:1::2", "dev",
               net_->leftVeth()}},
         }) {
      auto result = net_->run(namespaceName, argv);
      ASSERT_EQ(result.exitCode, 0) << argv[1] << " " << argv[2] << ": " << result.output;
    }
    resolvConf_ = net_->writeFile("resolv.conf", kOriginalResolvConf);
    enter_ = std::make_unique<EnterNetns>(ns);
    ASSERT_TRUE(enter_->entered()) << "cannot enter " << ns;
  }
  void TearDown() override {
    enter_.reset();  // back to the original namespace before the pair deletes its own
    net_.reset();
  }

  // The test's resolver file, a provider of account kProvider.
  TunnelNetwork::Options baseOptions() const {
    TunnelNetwork::Options options;
    options.resolvConfPath = resolvConf_;
    options.dnsBackend = TunnelNetwork::DnsBackend::resolvConf;
    options.providerUid = kProvider;
    return options;
  }
  std::unique_ptr<TunnelNetwork> create() {
    NetconfigError error;
    auto tunnel = TunnelNetwork::create(baseOptions(), &error);
    EXPECT_TRUE(tunnel) << error.message;
    return tunnel;
  }

  json ip(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"ip", "-j"});
    auto result = net_->run(net_->left(), arguments);
    if (result.exitCode != 0) return json();  // "does not exist" and the like
    auto parsed = json::parse(result.output, nullptr, false);
    return parsed.is_discarded() ? json() : parsed;
  }
  // The device a lookup for `destination` leaves by ("" when none), for a
  // socket of `uid` when set.
  std::string routeDevice(const std::string& destination,
                          std::optional<std::uint32_t> uid = std::nullopt) {
    std::vector<std::string> arguments = {"route", "get", destination};
    if (uid) arguments.insert(arguments.end(), {"uid", std::to_string(*uid)});
    json answer = ip(arguments);
    return answer.is_array() && !answer.empty() ? answer[0].value("dev", "") : "";
  }
  json rulesAt(const char* family, std::uint32_t priority) {
    json matching = json::array();
    for (const json& rule : ip({family, "rule", "show"})) {
      if (rule.value("priority", 0u) == priority) matching.push_back(rule);
    }
    return matching;
  }
  std::vector<std::string> addresses() {
    std::vector<std::string> found;
    json links = ip({"addr", "show", "dev", "harbrix0"});
    if (!links.is_array() || links.empty()) return found;
    for (const json& a : links[0]["addr_info"]) {
      if (a.value("scope", "") == "global") {
        found.push_back(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)));
      }
    }
    return found;
  }
  json tunnelTable(const char* family) { return ip({family, "route", "show", "table", "18514"}); }
  std::string resolvConf() const {
    std::ifstream in(resolvConf_);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  bool deviceExists() { return !ip({"link", "show", "dev", "harbrix0"}).is_null(); }
  // Of a link as `ip -j addr show dev` gives it, what a recovery may change:
  // its MTU, whether it is up, and its addresses. Not what the kernel settles
  // on its own meanwhile, such as where an IPv6 address's duplicate address
  // detection stands (tentative, dadfailed) or the operational state.
  static json whatRecoveryMayChange(const json& links) {
    json changeable = json::array();
    for (const json& link : links) {
      std::set<std::string> addresses;
      for (const json& a : link.value("addr_info", json::array())) {
        addresses.insert(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)));
      }
      const json flags = link.value("flags", json::array());
      changeable.push_back({{"ifname", link.value("ifname", "")},
                            {"mtu", link.value("mtu", 0)},
                            {"up", std::find(flags.begin(), flags.end(), "UP") != flags.end()},
                            {"addresses", addresses}});
    }
    return changeable;
  }
  // Whether `flag` ("tentative", "dadfailed") marks `address` in `links`
  // (as `ip -j addr show` gives them).
  static bool addressFlag(const json& links, const std::string& address, const std::string& flag) {
    for (const json& link : links) {
      for (const json& a : link.value("addr_info", json::array())) {
        if (a.value("local", "") == address) return a.value(flag, false);
      }
    }
    return false;
  }
  // Waits, for the kernel's address notifications, until `flag` marks
  // `address` on the veth.
  bool waitForAddressFlag(const std::string& address, const std::string& flag,
                          std::chrono::milliseconds limit) {
    // Listening before the first look: a change after it is not missed.
    const UniqueFd events(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_IPV6_IFADDR;
    if (!events ||
        ::bind(events.get(), reinterpret_cast<const sockaddr*>(&groups), sizeof groups) != 0) {
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto flagged = [&] {
      return addressFlag(ip({"addr", "show", "dev", net_->leftVeth()}), address, flag);
    };
    while (!flagged()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd wait{events.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
        return flagged();
      }
      char drained[8192];
      while (::recv(events.get(), drained, sizeof drained, MSG_DONTWAIT) > 0) {
      }
    }
    return true;
  }
  // Everything the tunnel may change in the namespace, as text. Links are
  // taken as what a recovery may change of them, and from `ip -j`: the text
  // form names a veth's peer namespace by looking through every namespace of
  // the machine, and fails on one that another test is just deleting. Lines
  // and addresses of link-local IPv6 are left out: the kernel adds the local
  // route of the veth's own when its duplicate address detection ends,
  // whenever that is. (The veth's other IPv6 addresses skip the detection,
  // and the tunnel's device has none.)
  std::string network() {
    json links = whatRecoveryMayChange(ip({"addr", "show"}));
    for (json& link : links) {
      json kept = json::array();
      for (const json& address : link["addresses"]) {
        if (address.get<std::string>().rfind("fe80:", 0) != 0) kept.push_back(address);
      }
      link["addresses"] = kept;
    }
    std::string all = links.dump() + "\n";
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"-4", "rule", "show"},
                                               {"-6", "rule", "show"},
                                               {"-4", "route", "show", "table", "all"},
                                               {"-6", "route", "show", "table", "all"}}) {
      std::vector<std::string> command = {"ip"};
      command.insert(command.end(), arguments.begin(), arguments.end());
      std::istringstream lines(net_->run(net_->left(), command).output);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("fe80:") == std::string::npos) all += line + "\n";
      }
    }
    return all + "resolv.conf:\n" + resolvConf();
  }
  // The names of temporary journals beside options.journalPath.
  std::vector<std::string> journalLeftovers(const TunnelNetwork::Options& options) {
    std::vector<std::string> found;
    const std::string prefix = fs::path(options.journalPath).filename().string() + ".harbrix-";
    for (const auto& entry : fs::directory_iterator(fs::path(options.journalPath).parent_path())) {
      const std::string name = entry.path().filename();
      if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
  }
  TunnelNetwork::Options journaledOptions() {
    TunnelNetwork::Options options = baseOptions();
    options.journalPath = net_->tempDir() + "/network-journal.json";
    return options;
  }

  // Nothing of the tunnel's routing is left in the namespace.
  void expectNoRoutingLeft() {
    for (const char* family : {"-4", "-6"}) {
      EXPECT_EQ(rulesAt(family, 18512).size(), 0u) << family;
      EXPECT_EQ(rulesAt(family, 18513).size(), 0u) << family;
      json table = tunnelTable(family);
      EXPECT_TRUE(table.is_null() || table.empty()) << family << " " << table.dump();
    }
    EXPECT_EQ(routeDevice(kPeer4), net_->leftVeth());
    EXPECT_EQ(routeDevice(kPeer6), net_->leftVeth());
  }

  // The source address the kernel picks for a UDP socket to `peer` that
  // `owner` made: the route lookup of connect() is the one every datagram of
  // that socket gets.
  static std::string sourceFor(const char* peer, std::uint32_t owner) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    inet_pton(AF_INET, peer, &target.sin_addr);
    // A socket belongs to the file-system uid of the thread that makes it.
    ::setfsuid(owner);
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::setfsuid(0);
    if (!fd) return "socket failed";
    std::string result = "connect failed";
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
      sockaddr_in local{};
      socklen_t length = sizeof local;
      char text[INET_ADDRSTRLEN] = {};
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length);
      result = inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    }
    return result;
  }

  static TunnelNetworkSettings settings(std::vector<platform::IpPrefix> routes) {
    TunnelNetworkSettings s;
    s.ipv4Addresses = {{"10.70.0.2", 24}};
    s.ipv6Addresses = {{"fd70::2", 64}};
    s.includedRoutes = std::move(routes);
    s.dnsServers = {"10.70.0.1"};
    s.dnsSearchDomains = {"corp.example"};
    s.mtu = 1380;
    return s;
  }

  std::unique_ptr<netns::NetnsPair> net_;
  std::unique_ptr<EnterNetns> enter_;
  std::string resolvConf_;
  NetconfigError error_;
};

TEST_F(TunnelNetworkNetns, SplitTunnelRoutesOnlyItsPrefixesThenLeavesNothing) {
  auto tunnel = create();
  ASSERT_TRUE(tunnel);
  EXPECT_GE(tunnel->tunFd(), 0);
  NetconfigError error;
  ASSERT_TRUE(
      tunnel->apply(settings({{"10.80.0.0", 16}, {"fd80::", 48}, {"10.70.0.0", 24}}), &error))
      << error.message;

  json link = ip({"link", "show", "dev", "harbrix0"});
  ASSERT_TRUE(link.is_array() && !link.empty());
  EXPECT_EQ(link[0].value("mtu", 0), 1380);
  EXPECT_EQ(link[0].value("operstate", ""), "UNKNOWN") << "a TUN device that is up";
  EXPECT_NE(link[0]["flags"].dump().find("\"UP\""), std::string::npos) << link.dump();
  EXPECT_EQ(addresses(), (std::vector<std::string>{"10.70.0.2/24", "fd70::2/64"}));

  EXPECT_EQ(routeDevice("10.80.3.4"), "harbrix0");
  EXPECT_EQ(routeDevice("fd80::1"), "harbrix0");
  EXPECT_EQ(routeDevice("10.70.0.9"), "harbrix0");
  EXPECT_EQ(routeDevice(kPeer4), net_->leftVeth()) << "a split tunnel keeps the default route";
  EXPECT_EQ(routeDevice(kPeer6), net_->leftVeth());
  for (const char* family : {"-4", "-6"}) {
    EXPECT_EQ(rulesAt(family, 18513).size(), 0u) << "no policy rules for a split tunnel";
  }
  EXPECT_EQ(resolvConf().find("192.0.2.53"), std::string::npos);
  EXPECT_NE(resolvConf().find("nameserver 10.70.0.1\n"), std::string::npos) << resolvConf();
  EXPECT_NE(resolvConf().find("search corp.example\n"), std::string::npos) << resolvConf();

  // Applying other routes takes the earlier ones out of the main table.
  ASSERT_TRUE(tunnel->apply(settings({{"10.90.0.0", 16}}), &error)) << error.message;
  EXPECT_EQ(routeDevice("10.90.1.1"), "harbrix0");
  EXPECT_EQ(routeDevice("10.80.3.4"), net_->leftVeth());
  EXPECT_EQ(routeDevice("fd80::1"), net_->leftVeth());

  tunnel->teardown();
  tunnel->teardown();  // idempotent
  EXPECT_FALSE(deviceExists());
  EXPECT_EQ(routeDevice("10.90.1.1"), net_->leftVeth());
  expectNoRoutingLeft();
  EXPECT_EQ(resolvConf(), kOriginalResolvConf);
}

TEST_F(TunnelNetworkNetns, FullTunnelCapturesAllButTheProvidersAndLocalTraffic) {
  auto tunnel = create();
  ASSERT_TRUE(tunnel);
  NetconfigError error;
  ASSERT_TRUE(tunnel->apply(settings({{"0.0.0.0", 0}, {"::", 0}}), &error)) << error.message;

  for (const char* family : {"-4", "-6"}) {
    SCOPED_TRACE(family);
    json suppress = rulesAt(family, 18512);
    ASSERT_EQ(suppress.size(), 1u) << suppress.dump();
    EXPECT_EQ(suppress[0].value("table", ""), "main");
    EXPECT_EQ(suppress[0].value("suppress_prefixlen", -1), 0);
    json tunnelRule = rulesAt(family, 18513);
    ASSERT_EQ(tunnelRule.size(), 1u) << tunnelRule.dump();
    EXPECT_TRUE(tunnelRule[0].contains("not"));
    EXPECT_EQ(tunnelRule[0].value("uid_start", 0u), kProvider);
    EXPECT_EQ(tunnelRule[0].value("uid_end", 0u), kProvider);
    EXPECT_EQ(tunnelRule[0].value("table", ""), "18514");
    json table = tunnelTable(family);
    ASSERT_EQ(table.size(), 1u) << table.dump();
    EXPECT_EQ(table[0].value("dst", ""), "default");
    EXPECT_EQ(table[0].value("dev", ""), "harbrix0");
  }

  // Root's and other accounts' traffic goes into the tunnel, the provider's
  // (the engine's, to the peer) goes out by the main table's default route,
  // and the local subnet stays reachable directly.
  EXPECT_EQ(routeDevice(kPeer4), "harbrix0");
  EXPECT_EQ(routeDevice(kPeer6), "harbrix0");
  EXPECT_EQ(routeDevice(kPeer4, kProvider + 1), "harbrix0");
  EXPECT_EQ(routeDevice(kPeer4, kProvider), net_->leftVeth());
  EXPECT_EQ(routeDevice(kPeer6, kProvider), net_->leftVeth());
  EXPECT_EQ(routeDevice(kLocal4), net_->leftVeth());
  EXPECT_EQ(routeDevice("2001:db8:1::2"), net_->leftVeth());
  EXPECT_EQ(sourceFor(kPeer4, 0), "10.70.0.2");
  EXPECT_EQ(sourceFor(kPeer4, kProvider), netns::NetnsPair::leftAddress);

  // Applying split settings replaces the full tunnel, rules included.
  ASSERT_TRUE(tunnel->apply(settings({{"10.80.0.0", 16}}), &error)) << error.message;
  expectNoRoutingLeft();
  EXPECT_EQ(routeDevice("10.80.3.4"), "harbrix0");
  EXPECT_NE(resolvConf().find("nameserver 10.70.0.1\n"), std::string::npos);

  ASSERT_TRUE(tunnel->apply(settings({{"0.0.0.0", 0}}), &error)) << error.message;
  EXPECT_EQ(routeDevice(kPeer4), "harbrix0");
  // The provider's copy of the fd does not keep the device alive past teardown.
  const UniqueFd providerCopy(::dup(tunnel->tunFd()));
  tunnel.reset();
  EXPECT_FALSE(deviceExists());
  expectNoRoutingLeft();
  EXPECT_EQ(resolvConf(), kOriginalResolvConf);
}

TEST_F(TunnelNetworkNetns, FailedApplyLeavesNothingBehind) {
  auto tunnel = create();
  ASSERT_TRUE(tunnel);

  struct Case {
    const char* name;
    TunnelNetworkSettings settings;
    const char* errorPart;
  };
  auto badAddress = settings({{"0.0.0.0", 0}});
  badAddress.ipv4Addresses.push_back({"x", 24});
  auto badPrefix = settings({{"0.0.0.0", 0}});
  badPrefix.ipv4Addresses.push_back({"10.71.0.2", 200});
  auto badDomain = settings({{"0.0.0.0", 0}});
  badDomain.dnsSearchDomains.push_back("corp.example\nnameserver 203.0.113.1");
  const Case cases[] = {
      {"address x", badAddress, "\"x\""},
      {"prefix 200", badPrefix, "200"},
      {"domain with a newline", badDomain, "search domain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetconfigError error;
    EXPECT_FALSE(tunnel->apply(c.settings, &error));
    EXPECT_NE(error.message.find(c.errorPart), std::string::npos) << error.message;
    EXPECT_TRUE(addresses().empty());
    expectNoRoutingLeft();
    EXPECT_EQ(resolvConf(), kOriginalResolvConf);
  }

  // A failure at the last step (DNS) undoes every step before it.
  NetconfigError error;
  TunnelNetwork::Options missing = baseOptions();
  missing.interfaceName = "harbrix1";
  missing.resolvConfPath = net_->tempDir() + "/missing/resolv.conf";
  auto fresh = TunnelNetwork::create(missing, &error);
  ASSERT_TRUE(fresh) << error.message;
  EXPECT_FALSE(fresh->apply(settings({{"0.0.0.0", 0}, {"::", 0}, {"10.80.0.0", 16}}), &error));
  EXPECT_NE(error.message.find("missing/resolv.conf"), std::string::npos) << error.message;
  json link = ip({"addr", "show", "dev", "harbrix1"});
  ASSERT_TRUE(link.is_array() && !link.empty());
  EXPECT_EQ(link[0].value("mtu", 0), 1500) << "MTU put back";
  EXPECT_EQ(link[0]["flags"].dump().find("\"UP\""), std::string::npos) << "link down again";
  for (const json& a : link[0]["addr_info"]) EXPECT_NE(a.value("scope", ""), "global") << a.dump();
  expectNoRoutingLeft();
}

TEST_F(TunnelNetworkNetns, AFullTunnelNeedsTheProvidersOwnAccountASplitOneDoesNot) {
  // Without the account whose packets pass it by, a full tunnel would catch
  // the engine's own; with root's, every packet of root's would pass it by.
  for (const std::optional<std::uint32_t> uid : {std::optional<std::uint32_t>(), {0u}}) {
    SCOPED_TRACE(uid ? "root's" : "none");
    TunnelNetwork::Options options = baseOptions();
    options.providerUid = uid;
    NetconfigError error;
    auto tunnel = TunnelNetwork::create(options, &error);
    ASSERT_TRUE(tunnel) << error.message;
    EXPECT_FALSE(tunnel->apply(settings({{"10.80.0.0", 16}, {"::", 0}}), &error));
    EXPECT_NE(error.message.find("provider's own account"), std::string::npos) << error.message;
    EXPECT_TRUE(addresses().empty());
    expectNoRoutingLeft();
    ASSERT_TRUE(tunnel->apply(settings({{"10.80.0.0", 16}}), &error)) << error.message;
    EXPECT_EQ(routeDevice("10.80.3.4"), "harbrix0");
  }
}

TEST_F(TunnelNetworkNetns, ApplyGivesUpWhenItsTimeRunsOut) {
  TunnelNetwork::Options options = baseOptions();
  options.applyTimeout = std::chrono::milliseconds(0);
  NetconfigError error;
  auto tunnel = TunnelNetwork::create(options, &error);
  ASSERT_TRUE(tunnel) << error.message;
  EXPECT_FALSE(tunnel->apply(settings({{"0.0.0.0", 0}}), &error));
  EXPECT_NE(error.message.find("out of time"), std::string::npos) << error.message;
  EXPECT_TRUE(addresses().empty());
  expectNoRoutingLeft();
  EXPECT_EQ(resolvConf(), kOriginalResolvConf);
}

TEST_F(TunnelNetworkNetns, RecoveryUndoesWhatAKilledOwnerLeftAlsoWhileItsDeviceIsHeld) {
  const TunnelNetwork::Options options = journaledOptions();

  // A process applies a full tunnel and is killed, as netextd may be; this
  // one keeps a copy of the device's fd, as a provider that outlives it does.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const UniqueFd readEnd(ready[0]);
  UniqueFd writeEnd(ready[1]);
  const pid_t owner = ::fork();
  if (owner == 0) {
    NetconfigError error;
    auto tunnel = TunnelNetwork::create(options, &error);
    int fd = -1;
    if (tunnel && tunnel->apply(settings({{"0.0.0.0", 0}, {"::", 0}, {"10.80.0.0", 16}}), &error)) {
      fd = tunnel->tunFd();
    }
    [[maybe_unused]] auto n = ::write(writeEnd.get(), &fd, sizeof fd);
    for (;;) ::pause();
  }
  writeEnd.reset();
  int ownersFd = -1;
  const bool applied =
      ::read(readEnd.get(), &ownersFd, sizeof ownersFd) == sizeof ownersFd && ownersFd >= 0;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, owner, 0)));
  UniqueFd held(applied && pidfd
                    ? static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), ownersFd, 0))
                    : -1);
  const int heldErrno = errno;
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  pidfd.reset();
  ASSERT_TRUE(applied);
  ASSERT_TRUE(held) << std::strerror(heldErrno);

  // All of it outlived its owner.
  EXPECT_TRUE(deviceExists());
  EXPECT_EQ(rulesAt("-4", 18513).size(), 1u);
  EXPECT_EQ(routeDevice(kPeer6), "harbrix0");
  EXPECT_EQ(routeDevice("10.80.3.4"), "harbrix0");
  EXPECT_NE(resolvConf().find("nameserver 10.70.0.1\n"), std::string::npos) << resolvConf();

  EXPECT_EQ(TunnelNetwork::recover(options), std::nullopt);
  EXPECT_FALSE(deviceExists()) << "removed though a copy of its fd is still open";
  expectNoRoutingLeft();
  EXPECT_EQ(routeDevice("10.80.3.4"), net_->leftVeth());
  EXPECT_EQ(resolvConf(), kOriginalResolvConf);
  EXPECT_FALSE(std::filesystem::exists(options.journalPath));
  held.reset();

  // A journal of steps that were never made (its writer died right after
  // writing them down), naming a device whose index another device has
  // since taken: nothing of that other device, nor anything else, changes.
  const int reused = static_cast<int>(if_nametoindex(net_->leftVeth().c_str()));
  ASSERT_GT(reused, 0);
  DnsChange dns;
  dns.path = resolvConf_;
  dns.original = DnsChange::Original::absent;
  dns.written = "nameserver 10.70.0.1\n";
  const auto local = *parseIpAddress(netns::NetnsPair::leftAddress);
  ASSERT_TRUE(writeJournal(options.journalPath,
                           {"harbrix0",
                            reused,
                            {MtuChanged{1280}, AddressAdded{{local, 24}}, LinkUp{},
                             RuleAdded{{AF_INET, 18513, 18514, kProvider, std::nullopt}}, dns}},
                           &error_))
      << error_.message;
  // Meanwhile the kernel settles that device's addresses on its own: the
  // duplicate address detection of an address just added runs while the
  // state is first taken and during the recovery (its probes, ten a second,
  // would go on for an hour), and has ended when the state is taken again:
  // the other side claims the same address and answers the next probe.
  const std::string detected = "2001:db8:1::3";
  // This thread is in the namespace, so these are the veth's own settings.
  for (const auto& [setting, value] :
       {std::pair{"/proc/sys/net/ipv6/conf/" + net_->leftVeth() + "/dad_transmits", "36000"},
        std::pair{"/proc/sys/net/ipv6/neigh/" + net_->leftVeth() + "/retrans_time_ms", "100"}}) {
    std::ofstream file(setting);
    file << value << '\n';
    file.close();
    ASSERT_TRUE(file) << setting;
  }
  auto added = net_->run(net_->left(),
                         {"ip", "-6", "addr", "add", detected + "/64", "dev", net_->leftVeth()});
  ASSERT_EQ(added.exitCode, 0) << added.output;
  const json linkBefore = ip({"addr", "show", "dev", net_->leftVeth()});
  ASSERT_TRUE(addressFlag(linkBefore, detected, "tentative")) << linkBefore.dump();
  EXPECT_EQ(TunnelNetwork::recover(options), std::nullopt);
  added = net_->run(net_->right(), {"ip", "-6", "addr", "add", detected + "/64", "dev",
                                    net_->rightVeth(), "nodad"});
  ASSERT_EQ(added.exitCode, 0) << added.output;
  EXPECT_TRUE(waitForAddressFlag(detected, "dadfailed", std::chrono::seconds(10)));
  EXPECT_NE(ip({"addr", "show", "dev", net_->leftVeth()}), linkBefore) << "the kernel's own change";
  EXPECT_EQ(whatRecoveryMayChange(ip({"addr", "show", "dev", net_->leftVeth()})),
            whatRecoveryMayChange(linkBefore));
  EXPECT_EQ(routeDevice(kPeer4), net_->leftVeth());
  EXPECT_EQ(resolvConf(), kOriginalResolvConf);
  EXPECT_FALSE(std::filesystem::exists(options.journalPath));
}

TEST_F(TunnelNetworkNetns, AnApplyWritesItsJournalAFewTimesHoweverManyRoutesItAdds) {
  const TunnelNetwork::Options options = journaledOptions();
  // The journal's writes, each a rename onto its name, and how many routes
  // the journal names once the apply is done. Each write creates a new
  // temporary file first, whose event keeps inotify from merging two renames
  // in a row into one event.
  auto applyCounting = [&](int routes, int* writes, int* routesNamed) {
    const UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), net_->tempDir().c_str(), IN_CREATE | IN_MOVED_TO),
              0);
    NetconfigError error;
    auto tunnel = TunnelNetwork::create(options, &error);
    ASSERT_TRUE(tunnel) << error.message;
    ASSERT_TRUE(tunnel->apply(settings(manyRoutes(routes)), &error)) << error.message;
    StoredJournal stored = readJournal(options.journalPath);
    ASSERT_EQ(stored.state, StoredJournal::State::readable) << stored.problem;
    *routesNamed = 0;
    for (const NetworkStep& step : stored.journal.steps) {
      *routesNamed += std::holds_alternative<RouteAdded>(step);
    }
    *writes = 0;
    alignas(inotify_event) char events[64 * 1024];
    ssize_t n = 0;
    while ((n = ::read(watch.get(), events, sizeof events)) > 0) {
      for (char* at = events; at < events + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if ((event->mask & IN_MOVED_TO) && event->len > 0 &&
            std::string(event->name) == "network-journal.json") {
          ++*writes;
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    tunnel.reset();
    EXPECT_FALSE(fs::exists(options.journalPath));
  };
  int oneWrites = 0, oneRoutes = 0, manyWrites = 0, manyNamed = 0;
  ASSERT_NO_FATAL_FAILURE(applyCounting(1, &oneWrites, &oneRoutes));
  ASSERT_NO_FATAL_FAILURE(applyCounting(1000, &manyWrites, &manyNamed));
  EXPECT_EQ(oneRoutes, 1);
  EXPECT_EQ(manyNamed, 1000);
  // The device once, the apply's plan once, the resolver's backup once.
  EXPECT_EQ(oneWrites, 3);
  EXPECT_EQ(manyWrites, oneWrites);
}

TEST_F(TunnelNetworkNetns, AKillAtAnyPointOfCreateAndApplyIsUndoneByTheNextRecovery) {
  const TunnelNetwork::Options options = journaledOptions();
  const std::string before = network();
  auto work = [&] {
    NetconfigError error;
    auto tunnel = TunnelNetwork::create(options, &error);
    const bool applied =
        tunnel && tunnel->apply(settings({{"0.0.0.0", 0}, {"::", 0}, {"10.80.0.0", 16}}), &error);
    // Without teardown, as a crash would leave it.
    ::_exit(applied ? 0 : 1);
    return 1;
  };
  int point = 1;
  int changedByKill = 0;
  for (;; ++point) {
    SCOPED_TRACE("killed at change " + std::to_string(point));
    UniqueFd held;
    int exitCode = -1;
    if (!killAtPoint(work, point, &held, &exitCode)) {
      if (point == 1 && exitCode == kCannotTrace) GTEST_SKIP() << "processes cannot be traced here";
      // The run that got through: every change made, then the process gone.
      ASSERT_EQ(exitCode, 0);
      EXPECT_NE(network(), before);
      EXPECT_EQ(TunnelNetwork::recover(options), std::nullopt);
      EXPECT_EQ(network(), before);
      break;
    }
    const bool journalLeft = fs::exists(options.journalPath);
    changedByKill += network() != before;
    EXPECT_EQ(TunnelNetwork::recover(options), std::nullopt);
    // A journal names the device, which goes also while a copy of its fd is open.
    if (journalLeft) {
      EXPECT_FALSE(deviceExists());
    }
    held.reset();
    EXPECT_EQ(network(), before);
    EXPECT_FALSE(fs::exists(options.journalPath));
    EXPECT_EQ(journalLeftovers(options), std::vector<std::string>{});
    if (HasFailure()) break;
  }
  // Each netlink request (MTU, 2 addresses, link, 3 routes, 4 rules) and each
  // file put in place (the journal 3 times, resolv.conf) was a kill point
  // before and after it.
  EXPECT_GE(point - 1, 2 * (11 + 4));
  // Most kills left changes for recovery to undo.
  EXPECT_GT(changedByKill, (point - 1) / 2);
}

TEST_F(TunnelNetworkNetns, RefusesANameInUse) {
  auto tunnel = create();
  ASSERT_TRUE(tunnel);
  NetconfigError error;
  TunnelNetwork::Options options;
  options.resolvConfPath = resolvConf_;
  EXPECT_FALSE(TunnelNetwork::create(options, &error));
  EXPECT_NE(error.message.find("harbrix0 already exists"), std::string::npos) << error.message;
  options.interfaceName = net_->leftVeth();
  EXPECT_FALSE(TunnelNetwork::create(options, &error));
  EXPECT_TRUE(deviceExists()) << "the first device is untouched";
}

}  // namespace
}  // namespace harbrix::platform::netconfig
