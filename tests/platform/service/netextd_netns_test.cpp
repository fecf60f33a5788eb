// netextd inside a private network namespace: a started provider gets a TUN
// device with its addresses and routes, and all of it is gone after stop, or
// after the next start when netextd was killed.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <thread>

#include "netextd_fixture.h"
#include "platform/netext/network_settings.h"
#include "platform/netext/wire_protocol.h"
#include "provider_account.h"

namespace harbrix::testing {
namespace {

using nlohmann::json;
namespace wire = platform::wire;

// The uid of the account netextd runs providers as, "" without one.
std::string providerUid() {
  // getpwnam returns null when the account does not exist, giving the empty string; the
  // policy-routing tests assert against that before building their uid strings.
  const passwd* account = ::getpwnam(kProviderAccount);
  return account ? std::to_string(account->pw_uid) : std::string();
}

// Output of a command (stdout), run without a shell.
std::string run(std::vector<std::string> args) {
  // If the pipe cannot be made, the command is not run and the result is empty, which looks the
  // same as a command that printed nothing.
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    // The strings are borrowed rather than copied, which is why args is taken by value. execv does
    // no PATH search, so args[0] must be a full path such as ipTool() gives.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// A missing or unreadable file yields an empty string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Owns one named network namespace made with ip netns, deleted again when the object is destroyed.
class Namespace {
 public:
  Namespace() {
    static std::atomic<int> counter{0};
    // The pid plus a per-process counter keeps names distinct between test processes running at
    // once and between instances in one process.
    name_ = "hrx-netextd-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    run({ipTool(), "netns", "add", name_});
    run({ipTool(), "-n", name_, "link", "set", "lo", "up"});
  }
  ~Namespace() { run({ipTool(), "netns", "delete", name_}); }
  const std::string& name() const { return name_; }
  std::string ip(std::vector<std::string> args) const {
    std::vector<std::string> full = {ipTool(), "-n", name_};
    full.insert(full.end(), args.begin(), args.end());
    return run(full);
  }
  // Checks by substring in the list output, because run() reports neither success nor failure of
  // the add.
  bool exists() const { return run({ipTool(), "netns", "list"}).find(name_) != std::string::npos; }

 private:
  std::string name_;
};

class NetextdNetnsTest : public ::testing::Test {
 protected:
  // Order matters: skip checks first, then the namespace, then a daemon confined to it, a greeted
  // client, an activated app bundle and a saved profile whose identifier every test uses.
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "network namespaces and TUN devices need root";
    if (ipTool().empty()) GTEST_SKIP() << "iproute2's ip is not installed";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    ns_ = std::make_unique<Namespace>();
    // The add in the Namespace constructor can fail silently, so its absence from the list means
    // the environment forbids namespaces.
    if (!ns_->exists()) GTEST_SKIP() << "cannot create network namespaces here";
    dir_ = std::make_unique<TempDir>();
    NetextdOptions options;
    options.netns = ns_->name();
    daemon_ = std::make_unique<NetextdProcess>(dir_->path(), options);
    ASSERT_TRUE(daemon_->running());
    client_ = std::make_unique<RawClient>(daemon_->socketPath());
    ASSERT_TRUE(client_->hello());
    auto bundle = makeAppBundle(dir_->path(), "Harbrix App", kTestExtensionId, "1");
    auto r = client_->request(
        {{"type", "activate"}, {"identifier", kTestExtensionId}, {"bundle", bundle.string()}});
    ASSERT_TRUE(r && !r->contains("error"));
    r = client_->request({{"type", "save"}, {"profile", profileRecord()}});
    ASSERT_TRUE(r && !r->contains("error"));
    id_ = (*r)["profile"]["identifier"];
  }

  // Tears down in reverse order of creation: the client connection closes before the daemon ends,
  // and the daemon ends before its namespace is deleted.
  void TearDown() override {
    client_.reset();
    daemon_.reset();  // before the namespace goes
    ns_.reset();
  }

  std::string message(const std::string& text) {
    auto r = client_->request(
        {{"type", "sendMessage"}, {"identifier", id_}, {"data", wire::encodeBase64(text)}});
    // A missing reply, a non-string data field, or data that does not decode all give an empty
    // string.
    if (!r || !(*r)["data"].is_string()) return {};
    return wire::decodeBase64((*r)["data"].get<std::string>()).value_or("");
  }

  void startWith(const platform::TunnelNetworkSettings& settings) {
    // The settings travel as a JSON string nested inside the options object, not as a nested
    // object.
    const json options = {{"settings", wire::encodeSettings(settings).dump()}};
    auto r = client_->request({{"type", "start"}, {"identifier", id_}, {"options", options}});
    ASSERT_TRUE(r && !r->contains("error"));
    // Start only counts once the profile reports status 3 within ten seconds; stop waits for
    // status 1 the same way.
    ASSERT_TRUE(waitStatus(*client_, id_, 3, std::chrono::seconds(10)));
  }

  void stop() {
    client_->request({{"type", "stop"}, {"identifier", id_}});
    ASSERT_TRUE(waitStatus(*client_, id_, 1, std::chrono::seconds(10)));
  }

  // Ends the daemon (SIGKILL: no teardown of any kind, or SIGTERM) and starts
  // another on the same folder; it is ready once it listens.
  void restart(int signal) {
    client_.reset();
    // After SIGKILL the daemon has no chance to undo its network changes, so the next daemon must
    // do it; for any other signal terminate() alone ends it.
    if (signal == SIGKILL) ::kill(daemon_->pid(), SIGKILL);
    daemon_->terminate();
    NetextdOptions options;
    options.netns = ns_->name();
    // The new daemon reuses the same folder, so it finds whatever state the previous one left
    // there.
    daemon_ = std::make_unique<NetextdProcess>(dir_->path(), options);
    ASSERT_TRUE(daemon_->running());
  }

  // What the tunnel may change in the namespace.
  struct Network {
    std::string links, rules4, rules6, routes4, routes6, resolvConf;
    bool operator==(const Network&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Network& n) {
      return out << "\nlinks:\n"
                 << n.links << "rules:\n"
                 << n.rules4 << n.rules6 << "routes:\n"
                 << n.routes4 << n.routes6 << "resolv.conf:\n"
                 << n.resolvConf;
    }
  };
  // A snapshot of every part the tunnel may touch, compared whole with operator== to prove a full
  // undo.
  Network network() {
    return {ns_->ip({"-o", "link", "show"}),
            ns_->ip({"-4", "rule", "show"}),
            ns_->ip({"-6", "rule", "show"}),
            ns_->ip({"-4", "route", "show", "table", "all"}),
            ns_->ip({"-6", "route", "show", "table", "all"}),
            readFile(dir_->path() / "resolv.conf")};
  }

  std::unique_ptr<Namespace> ns_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<NetextdProcess> daemon_;
  std::unique_ptr<RawClient> client_;
  std::string id_;
};

TEST_F(NetextdNetnsTest, ProviderGetsTheTunWithAddressesAndRoutesAndStopRemovesThem) {
  platform::TunnelNetworkSettings settings;
  settings.ipv4Addresses = {{"10.77.0.2", 32}};
  settings.ipv6Addresses = {{"fd77::2", 128}};
  settings.includedRoutes = {{"10.78.0.0", 16}, {"fd78::", 64}};
  settings.mtu = 1380;
  settings.dnsServers = {"10.77.0.53"};
  settings.dnsSearchDomains = {"corp.example"};
  // Without systemd-resolved, DNS goes to the resolv.conf netextd was given.
  const bool resolvConf = !std::filesystem::exists("/run/systemd/resolve");
  const auto resolvPath = dir_->path() / "resolv.conf";
  // Captured before start so the stop below can be held to restoring the exact prior contents.
  const std::string before = readFile(resolvPath);
  startWith(settings);
  if (resolvConf) {
    const std::string during = readFile(resolvPath);
    EXPECT_NE(during.find("nameserver 10.77.0.53"), std::string::npos) << during;
    EXPECT_NE(during.find("corp.example"), std::string::npos) << during;
  }

  EXPECT_EQ(message("tun"), "harbrix0");
  // The device works: a packet routed into the tunnel reaches the provider.
  if (::access("/usr/bin/ping", X_OK) == 0) {
    std::thread ping([&] {
      run({ipTool(), "netns", "exec", ns_->name(), "/usr/bin/ping", "-c", "1", "-W", "1",
           "10.78.0.9"});
    });
    EXPECT_EQ(message("read"), "10.78.0.9");
    ping.join();
  }
  const std::string link = ns_->ip({"-o", "link", "show", "dev", "harbrix0"});
  EXPECT_NE(link.find("mtu 1380"), std::string::npos) << link;
  const std::string addresses = ns_->ip({"-o", "addr", "show", "dev", "harbrix0"});
  EXPECT_NE(addresses.find("10.77.0.2"), std::string::npos) << addresses;
  EXPECT_NE(addresses.find("fd77::2"), std::string::npos) << addresses;
  const std::string routes4 = ns_->ip({"-4", "route", "show", "table", "all"});
  const std::string routes6 = ns_->ip({"-6", "route", "show", "table", "all"});
  EXPECT_NE(routes4.find("10.78.0.0/16"), std::string::npos) << routes4;
  EXPECT_NE(routes6.find("fd78::/64"), std::string::npos) << routes6;

  stop();
  // ip reports a missing device only on stderr, so an empty stdout means the link is gone.
  EXPECT_EQ(ns_->ip({"-o", "link", "show", "dev", "harbrix0"}), "");
  EXPECT_EQ(ns_->ip({"-4", "route", "show", "table", "all"}).find("10.78.0.0/16"),
            std::string::npos);
  EXPECT_EQ(ns_->ip({"-6", "route", "show", "table", "all"}).find("fd78::/64"), std::string::npos);
  if (resolvConf) {
    EXPECT_EQ(readFile(resolvPath), before);
  }
}

TEST_F(NetextdNetnsTest, FullTunnelUsesPolicyRoutingThatSparesTheProvidersPacketsAndCrashCleansUp) {
  platform::TunnelNetworkSettings settings;
  settings.ipv4Addresses = {{"10.77.0.2", 32}};
  settings.includedRoutes = {{"0.0.0.0", 0}};
  startWith(settings);

  const std::string provider = providerUid();
  ASSERT_FALSE(provider.empty());
  // For uid 999, for example, this gives "uidrange 999-999", the form ip prints for a single-uid
  // range.
  const std::string uids = "uidrange " + provider + "-" + provider;
  const std::string rules = ns_->ip({"-4", "rule", "show"});
  EXPECT_NE(rules.find("not from all " + uids), std::string::npos) << rules;
  // Root's packet goes into the tunnel, one of a socket of the provider's
  // account does not.
  const std::string roots = ns_->ip({"-4", "route", "get", "192.0.2.1"});
  // Asks the kernel how a packet from the provider's uid would be routed; the exempting rule must
  // keep it off harbrix0.
  const std::string providers = ns_->ip({"-4", "route", "get", "192.0.2.1", "uid", provider});
  EXPECT_NE(roots.find("harbrix0"), std::string::npos) << roots;
  EXPECT_EQ(providers.find("harbrix0"), std::string::npos) << providers;

  // A crashing provider leaves nothing behind either.
  message("crash");
  ASSERT_TRUE(waitStatus(*client_, id_, 1, std::chrono::seconds(10)));
  // Polls up to 100 times at 20 ms, about two seconds, for the device to vanish once the provider
  // has died.
  for (int i = 0; i < 100 && !ns_->ip({"-o", "link", "show", "dev", "harbrix0"}).empty(); ++i) {
    ::usleep(20000);
  }
  EXPECT_EQ(ns_->ip({"-o", "link", "show", "dev", "harbrix0"}), "");
  EXPECT_EQ(ns_->ip({"-4", "rule", "show"}).find(uids), std::string::npos);
}

TEST_F(NetextdNetnsTest, AKilledDaemonsNetworkIsUndoneByTheNextStartAndACleanStartChangesNothing) {
  platform::TunnelNetworkSettings settings;
  settings.ipv4Addresses = {{"10.77.0.2", 32}};
  settings.ipv6Addresses = {{"fd77::2", 128}};
  settings.includedRoutes = {{"0.0.0.0", 0}, {"::", 0}};
  settings.dnsServers = {"10.77.0.53"};
  settings.dnsSearchDomains = {"corp.example"};
  // Taken before start so that both after the kill and after each later restart the network can be
  // compared whole.
  const Network before = network();
  startWith(settings);

  // The tunnel changed every part (the namespace has no systemd-resolved, so
  // DNS goes to the file).
  const Network during = network();
  EXPECT_NE(during.links, before.links);
  EXPECT_NE(during.rules4, before.rules4);
  EXPECT_NE(during.rules6, before.rules6);
  EXPECT_NE(during.routes4, before.routes4);
  EXPECT_NE(during.routes6, before.routes6);
  ASSERT_NE(during.resolvConf.find("nameserver 10.77.0.53"), std::string::npos)
      << during.resolvConf;
  // The journal of those changes is root's alone.
  const auto journal = daemon_->stateDir() / "network-journal.json";
  struct stat info {};
  ASSERT_EQ(::stat(journal.c_str(), &info), 0);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, 0u);
  ASSERT_EQ(::stat(daemon_->stateDir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  restart(SIGKILL);
  // The new daemon found the journal the killed one left, undid every change it records, then
  // removed it.
  EXPECT_EQ(network(), before);
  EXPECT_FALSE(std::filesystem::exists(journal));

  // Nothing left to undo: a start now leaves the tunnel's rules and resolver
  // file alone, though the start above removed exactly these.
  ASSERT_EQ(ns_->ip({"-4", "rule", "add", "priority", "18512", "table", "main",
                     "suppress_prefixlength", "0"}),
            "");
  // The rule added next names the provider's uid, just as the tunnel's own rule did.
  const std::string provider = providerUid();
  ASSERT_EQ(ns_->ip({"-4", "rule", "add", "priority", "18513", "not", "uidrange",
                     provider + "-" + provider, "table", "18514"}),
            "");
  // Puts back the resolver file the tunnel had written, so everything now looks as it did during
  // the tunnel.
  std::ofstream(dir_->path() / "resolv.conf") << during.resolvConf;
  const Network edited = network();
  // The hand-made rules must reproduce the tunnel's IPv4 rules exactly, or the check below would
  // prove nothing.
  ASSERT_EQ(edited.rules4, during.rules4);
  restart(SIGTERM);
  // With no journal left, neither a clean stop nor a kill and restart may touch state that only
  // resembles the tunnel's.
  EXPECT_EQ(network(), edited);
  restart(SIGKILL);
  EXPECT_EQ(network(), edited);
}

}  // namespace
}  // namespace harbrix::testing
