// The provider netextd runs is not root: started by a member of the permitted
// group, it runs as its own account with no group, keeps only binding a low
// port, and cannot read, write or make root's files, make files where anyone
// may, signal root's processes, change the routes or rules, or open packet or
// raw sockets. The same probe run as root does each of those.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "netextd_test.h"
#include "provider_account.h"
#include "provider_probe.h"

namespace harbrix::testing {
namespace {

namespace fs = std::filesystem;

// Runs `work` in a forked child and returns what it wrote to the pipe it was
// given (nothing when the child failed).
std::string inChild(const std::function<std::string()>& work) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    int status = 1;
    try {
      const std::string out = work();
      status =
          ::write(pipeFds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
    } catch (...) {
    }
    ::_exit(status);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return {};
  return out;
}

bool run(std::vector<std::string> args) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

void writeFile(const fs::path& path, mode_t mode) {
  std::ofstream(path) << "root's\n";
  ::chmod(path.c_str(), mode);
}

class ProviderConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "starts netextd and changes uids; needs root";
    if (permittedGid() == static_cast<gid_t>(-1))
      GTEST_SKIP() << "needs the group " << kPermittedGroup;
    if (ipTool().empty()) GTEST_SKIP() << "needs iproute2's ip";
    if (auto problem = ensureProviderAccount()) {
      if (problem->machine) GTEST_SKIP() << problem->why;
      FAIL() << problem->why;
    }
    // Its own network namespace: what the probe does to the rules, were it
    // able to, stays there.
    static std::atomic<int> counter{0};
    netns_ = "hrx-confine-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    ASSERT_TRUE(run({ipTool(), "netns", "add", netns_}));
    dir_ = std::make_unique<TempDir>();
    NetextdOptions options = NetextdTest::daemonOptions();
    options.netns = netns_;
    daemon_ = std::make_unique<NetextdProcess>(dir_->path(), options);
    ASSERT_TRUE(daemon_->running());
    RawClient root(daemon_->socketPath());
    ASSERT_TRUE(root.hello());
    const fs::path bundle = makeAppBundle(dir_->path(), "Harbrix App", kTestExtensionId, "1");
    auto activated = root.request(
        {{"type", "activate"}, {"identifier", kTestExtensionId}, {"bundle", bundle.string()}});
    ASSERT_TRUE(activated && !activated->contains("error"));
  }

  void TearDown() override {
    daemon_.reset();
    if (!netns_.empty()) run({ipTool(), "netns", "delete", netns_});
  }

  // As a member of the permitted group: saves a profile, starts it and asks
  // the provider each message in turn; their replies as a JSON array.
  json memberAsksProvider(const std::vector<std::string>& messages) {
    const std::string out = inChild([&]() -> std::string {
      if (!becomeNobody({permittedGid()})) return {};
      RawClient member(daemon_->socketPath());
      if (!member.hello()) return {};
      auto saved = member.request({{"type", "save"}, {"profile", profileRecord()}});
      if (!saved || saved->contains("error")) return {};
      const std::string id = (*saved)["profile"].value("identifier", "");
      auto started = member.request(
          {{"type", "start"}, {"identifier", id}, {"options", {{"start", "complete"}}}});
      if (!started || started->contains("error") || !waitStatus(member, id, kConnected)) return {};
      json replies = json::array();
      for (const std::string& text : messages) {
        auto r = member.request(
            {{"type", "sendMessage"}, {"identifier", id}, {"data", wire::encodeBase64(text)}});
        if (!r || r->contains("error") || !(*r)["data"].is_string()) return {};
        replies.push_back(json::parse(*wire::decodeBase64((*r)["data"].get<std::string>())));
      }
      member.request({{"type", "stop"}, {"identifier", id}});
      return replies.dump();
    });
    return out.empty() ? json() : json::parse(out, nullptr, false);
  }

  std::string netns_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<NetextdProcess> daemon_;
};

TEST_F(ProviderConfinementTest, TheProviderRunsAsItsOwnAccountWithOnlyWhatItNeeds) {
  const passwd* account = ::getpwnam(kProviderAccount);
  ASSERT_NE(account, nullptr);
  const json replies = memberAsksProvider({"caps"});
  ASSERT_TRUE(replies.is_array() && replies.size() == 1) << replies.dump();
  const json& status = replies[0];
  const std::string uid = std::to_string(account->pw_uid);
  const std::string gid = std::to_string(account->pw_gid);
  EXPECT_EQ(status.value("Uid", ""), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(status.value("Gid", ""), gid + "\t" + gid + "\t" + gid + "\t" + gid);
  EXPECT_EQ(status.value("Groups", "none"), "");
  EXPECT_EQ(status.value("NoNewPrivs", ""), "1");
  // Binding a low port, which the provider gives up once it has read its
  // configuration unless that names a low port; ambient, so that it
  // survived the exec into it as a uid other than 0. No other network
  // capability: its sockets pass a full tunnel by their owner.
  char expected[17];
  std::snprintf(expected, sizeof expected, "%016llx", 1ULL << CAP_NET_BIND_SERVICE);
  for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb", "CapBnd"})
    EXPECT_EQ(status.value(set, ""), expected) << set;
}

TEST_F(ProviderConfinementTest, TheProviderCannotTouchRootsFilesProcessesOrNetworkWhichRootCan) {
  // Root's things: a file only root reads, one others only read, one for
  // the mode change, a folder of root's, a folder anyone may write, and a
  // process of root's.
  const fs::path dir = dir_->path();
  writeFile(dir / "secret", 0400);
  writeFile(dir / "log", 0644);
  writeFile(dir / "locked", 0400);
  fs::create_directory(dir / "folder");
  ::chmod((dir / "folder").c_str(), 0755);
  fs::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 01777);
  const pid_t rootProcess = ::fork();
  if (rootProcess == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(rootProcess, 0);
  const json targets = {{"read", (dir / "secret").string()},
                        {"append", (dir / "log").string()},
                        {"chmod", (dir / "locked").string()},
                        {"create", (dir / "folder").string()},
                        {"createIn", (dir / "shared").string()},
                        {"signal", rootProcess},
                        {"ipRule", true},
                        {"ipRoute", true},
                        {"packetSocket", true},
                        {"rawSocket", true}};
  const std::vector<std::string> attempts = {"read",         "append",   "chmod",  "create",
                                             "createIn",     "signal",   "ipRule", "ipRoute",
                                             "packetSocket", "rawSocket"};

  const json replies = memberAsksProvider({"probe:" + targets.dump()});
  ASSERT_TRUE(replies.is_array() && replies.size() == 1) << replies.dump();
  const json& provider = replies[0];
  for (const std::string& attempt : attempts) {
    EXPECT_EQ(provider.value(attempt, true), false) << attempt << " worked for the provider";
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "locked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
  EXPECT_TRUE(fs::is_empty(dir / "shared"));

  // The control: root, in the daemon's namespace, does every one of them.
  const std::string out = inChild([&]() -> std::string {
    const int ns = ::open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return {};
    return runProbe(targets).dump();
  });
  ::kill(rootProcess, SIGKILL);
  ::waitpid(rootProcess, nullptr, 0);
  ASSERT_FALSE(out.empty());
  const json root = json::parse(out, nullptr, false);
  for (const std::string& attempt : attempts)
    EXPECT_EQ(root.value(attempt, false), true) << attempt << " failed for root";
}

// Without an account of its own for providers netextd starts none, and says
// why, rather than run them as root; the daemon with the account started
// them in every test above.
TEST(ProviderAccountTest, WithoutAnAccountOfTheirOwnNoProviderStarts) {
  if (!isRoot()) GTEST_SKIP() << "starts netextd; needs root";
  struct Case {
    const char* account;
    const char* said;
  };
  for (const Case& c :
       {Case{"harbrix-no-such-account", "does not exist"}, Case{"root", "is root's or nobody's"},
        Case{"nobody", "is root's or nobody's"}}) {
    TempDir dir;
    NetextdOptions options = NetextdTest::daemonOptions();
    options.providerUser = c.account;
    NetextdProcess daemon(dir.path(), options);
    ASSERT_TRUE(daemon.running()) << c.account;
    RawClient root(daemon.socketPath());
    ASSERT_TRUE(root.hello());
    const auto bundle = makeAppBundle(dir.path(), "Harbrix App", kTestExtensionId, "1");
    auto activated = root.request(
        {{"type", "activate"}, {"identifier", kTestExtensionId}, {"bundle", bundle.string()}});
    ASSERT_TRUE(activated && !activated->contains("error"));
    auto saved = root.request({{"type", "save"}, {"profile", profileRecord()}});
    ASSERT_TRUE(saved && !saved->contains("error"));
    const std::string id = (*saved)["profile"].value("identifier", "");
    auto started =
        root.request({{"type", "start"}, {"identifier", id}, {"options", {{"start", "complete"}}}});
    ASSERT_TRUE(started);
    ASSERT_TRUE(started->contains("error")) << c.account << ": " << started->dump();
    const std::string message = (*started)["error"].value("message", "");
    EXPECT_NE(message.find(std::string("the account ") + c.account), std::string::npos) << message;
    EXPECT_NE(message.find(c.said), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace harbrix::testing
