// netextd under attack from local accounts: who may change the network, what
// a client can make the daemon hold or wait for, damaged state, privileges.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netextd_flood.h"
#include "netextd_test.h"
#include "passed_descriptors.h"
#include "platform/netext/message_codec.h"
#include "platform/service/netext_service.h"
#include "stalling_fuse.h"

namespace harbrix::testing {
namespace {

// Runs `checks` in a forked child as `uid` (and gid) with `groups`; the
// child's exit code (0 when every check held, else the number of the one
// that failed).
int runAs(uid_t uid, const std::vector<gid_t>& groups, const std::function<int()>& checks) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Never back into the test runner: an exception ends the child too.
    try {
      const bool become = ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(uid) == 0 &&
                          ::setuid(uid) == 0;
      ::_exit(become ? checks() : 100);
    } catch (...) {
      ::_exit(101);
    }
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The same as uid 65534.
int runAsNobody(const std::vector<gid_t>& groups, const std::function<int()>& checks) {
  return runAs(65534, groups, checks);
}

bool notPermitted(const std::optional<json>& reply) {
  return reply && reply->contains("error") &&
         (*reply)["error"]["domain"] == "HarbrixNetextProtocol" && (*reply)["error"]["code"] == 3;
}

using SecurityTest = NetextdTest;

TEST_F(SecurityTest, OnlyRootAndMembersOfTheGroupChangeTheNetwork) {
  activate();
  const std::string id = save();
  start(id, {{"start", "complete"}});
  ASSERT_TRUE(waitStatus(*client_, id, kConnected));
  const auto appBundle = bundle();
  const json ownProfile = profileRecord();

  // The requests that change the network, each naming something that exists.
  auto mutating = [&](RawClient& c, const std::string& own) {
    return std::vector<std::pair<std::string, std::optional<json>>>{
        {"save", c.request({{"type", "save"}, {"profile", ownProfile}})},
        {"start", c.request({{"type", "start"}, {"identifier", own}, {"options", json::object()}})},
        {"stop", c.request({{"type", "stop"}, {"identifier", own}})},
        {"remove", c.request({{"type", "remove"}, {"identifier", own}})},
        {"activate", c.request({{"type", "activate"},
                                {"identifier", kTestExtensionId},
                                {"bundle", appBundle.string()}},
                               std::chrono::milliseconds(500))},
        {"deactivate", c.request({{"type", "deactivate"}, {"identifier", kTestExtensionId}})},
    };
  };

  // A member saved a profile beforehand, so that a non-member of the same uid names one it owns.
  std::string memberProfile;
  EXPECT_EQ(runAsNobody({permittedGid()},
                        [&] {
                          RawClient member(daemon_->socketPath());
                          if (!member.hello()) return 1;
                          auto saved = member.request({{"type", "save"}, {"profile", ownProfile}});
                          if (!saved || saved->contains("error")) return 2;
                          // Allowed: the answers are the requests' own (another tunnel runs, the
                          // extension is not the member's to remove), never "not permitted".
                          for (const auto& [type, reply] :
                               mutating(member, (*saved)["profile"]["identifier"])) {
                            if (type == "activate") {
                              if (!member.waitEvent("replacement")) return 3;
                            } else if (!reply || notPermitted(reply)) {
                              return 4;
                            }
                          }
                          return 0;
                        }),
            0);

  // Not a member: refused, and reading its own stays open.
  EXPECT_EQ(runAsNobody({},
                        [&] {
                          RawClient other(daemon_->socketPath());
                          if (!other.hello()) return 1;
                          auto all = other.request({{"type", "loadAll"}});
                          if (!all || all->contains("error")) return 2;
                          const std::string own =
                              (*all)["profiles"].empty()
                                  ? id
                                  : (*all)["profiles"][0].value("identifier", id);
                          for (const auto& [type, reply] : mutating(other, own)) {
                            if (!notPermitted(reply)) return 10;
                          }
                          // Not even a tunnel it names by another's identifier.
                          if (!notPermitted(other.request({{"type", "stop"}, {"identifier", id}})))
                            return 11;
                          return 0;
                        }),
            0);

  // Nothing changed: the tunnel runs, the extension and root's profile are there.
  EXPECT_EQ(message(id, "echo:still"), json("still"));
  auto mine = client_->request({{"type", "load"}, {"identifier", id}});
  ASSERT_TRUE(mine);
  EXPECT_EQ((*mine)["profile"]["status"], kConnected);
  EXPECT_TRUE(std::filesystem::exists(daemon_->registryDir() /
                                      (std::string(kTestExtensionId) + ".systemextension")));
}

// The loopback port `listener` took.
std::uint16_t portOf(int listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

int connectTo(const std::filesystem::path& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Connects to the daemon and sends `message` with `fd` attached.
int sendWithDescriptor(const std::filesystem::path& socketPath, const json& message, int fd) {
  const int s = connectTo(socketPath);
  if (s < 0) return -1;
  auto frame = platform::encodeFrame(message);
  if (sendWithRights(s, frame->view(), fd) != static_cast<ssize_t>(frame->size())) return -1;
  return s;
}

// Whether the daemon ended connection `s` within the bound: an end of file,
// or a reset when it left unread what came with a descriptor.
bool endedByDaemon(int s) {
  pollfd p{s, POLLIN, 0};
  char byte;
  if (::poll(&p, 1, 20000) != 1) return false;
  const ssize_t n = ::recv(s, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST_F(SecurityTest, ADescriptorPassedInCannotFreezeTheDaemon) {
  // As on kernels that let it through: the kernel's refusal is shown below.
  TempDir other;
  NetextdOptions options = daemonOptions();
  options.kernelRefusesDescriptors = false;
  NetextdProcess daemon(other.path(), options);
  ASSERT_TRUE(daemon.running());
  RawClient root(daemon.socketPath());
  ASSERT_TRUE(root.hello());
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // Both where a descriptor is never expected: with a request, and with a
  // hello that claims to carry one.
  for (const json& carrier :
       {json{{"type", "loadAll"}, {"id", 1}},
        json{{"type", "hello"}, {"appIdentifier", kTestAppId}, {"fd", true}}}) {
    SCOPED_TRACE(carrier.dump());
    const int lingering = lingeringSocket(portOf(listener));
    ASSERT_GE(lingering, 0);
    const int attacker = sendWithDescriptor(daemon.socketPath(), carrier, lingering);
    // From here the daemon holds the last reference: its close is the one that lingers.
    ::close(lingering);
    ASSERT_GE(attacker, 0);
    // The daemon refuses the descriptor by ending the connection.
    EXPECT_TRUE(endedByDaemon(attacker));
    ::close(attacker);
    // Root is still answered, by the same connection and by a new one (the
    // bound only guards against a daemon frozen for the hour).
    EXPECT_TRUE(root.request({{"type", "loadAll"}}, std::chrono::seconds(20)));
    RawClient fresh(daemon.socketPath());
    EXPECT_TRUE(fresh.hello());
  }
  // Refused connections end the lingering: their sockets are reset.
  ::close(listener);
}

// How many descriptors process `pid` holds open.
std::size_t openDescriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec))
    ++count;
  return count;
}

// The child processes of `pid`.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child; in >> child;) children.push_back(child);
  return children;
}

// Checks `condition` until it holds, yielding in between; the limit only
// turns a hang into a failure.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The listener the lingering sockets connect to: it never accepts, so their
// data stays unsent until it is closed, which resets them.
int silentListener() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
      ::listen(listener, 64) != 0)
    return -1;
  return listener;
}

// The state letter in /proc/<pid>/stat ('S', 'T', ...), or 0.
char processState(pid_t pid) {
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(") ");
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Whether process `pid` sleeps in the system call `number`.
bool sleepsIn(pid_t pid, long number) {
  if (processState(pid) != 'S') return false;
  std::ifstream syscallFile("/proc/" + std::to_string(pid) + "/syscall");
  long current = -1;
  return static_cast<bool>(syscallFile >> current) && current == number;
}

// One side of a conversation over pipes between the test and its children.
bool say(int fd) {
  return ::write(fd, "x", 1) == 1;
}

// Waits for the other side's word; false once it is gone.
bool hear(int fd) {
  char byte;
  ssize_t n;
  while ((n = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

// The kernel refuses the passed descriptors, or lets them through as before
// Linux 6.16; they come with a message, or with an out-of-band byte (which a
// plain read skips and drops, descriptors and all).
struct Passing {
  bool kernelRefuses;
  bool outOfBand;
};

class PassedDescriptorTest : public ::testing::TestWithParam<Passing> {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root";
    if (!::getgrnam(kPermittedGroup)) GTEST_SKIP() << "needs the group " << kPermittedGroup;
  }
};

TEST_P(PassedDescriptorTest, NestedLingeringSocketsNeitherBlockNorStayInTheDaemon) {
  const auto [kernelRefuses, outOfBand] = GetParam();
  const int listener = silentListener();
  ASSERT_GE(listener, 0);

  // Control: the last close of such a socket waits, whoever makes it.
  const pid_t closer = ::fork();
  if (closer == 0) {
    int tcp = -1;
    const int nested = nestedLingeringSocket(portOf(listener), &tcp);
    ::close(tcp);
    ::close(nested);
    ::_exit(0);
  }
  ASSERT_GT(closer, 0);
  EXPECT_TRUE(eventually([&] { return sleepsIn(closer, SYS_close); }));
  ::kill(closer, SIGKILL);
  ::waitpid(closer, nullptr, 0);

  TempDir dir;
  NetextdOptions options = NetextdTest::daemonOptions();
  options.kernelRefusesDescriptors = kernelRefuses;
  NetextdProcess daemon(dir.path(), options);
  ASSERT_TRUE(daemon.running());
  RawClient root(daemon.socketPath());
  ASSERT_TRUE(root.hello());
  const std::size_t before = openDescriptors(daemon.pid());
  // Without the kernel's refusal, a helper process makes the last closes.
  const auto helpers = childrenOf(daemon.pid());
  EXPECT_EQ(helpers.size(), kernelRefuses ? 0u : 1u);

  // More of them than there once were threads to close them (eight), each on
  // a connection that said hello, from an unprivileged account. The attacker
  // lets go of its own copies while the daemon is stopped, so that the
  // daemon's side is sure to hold the last reference: otherwise a daemon
  // quicker than the attacker leaves the attacker waiting in its close.
  constexpr int kNested = 12;
  int toTest[2];
  int toAttacker[2];
  ASSERT_EQ(::pipe2(toTest, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(toAttacker, O_CLOEXEC), 0);
  // Stops the daemon once the attacker is connected, lets it go once the
  // attacker has sent everything and let go of it.
  std::thread conductor([&] {
    if (!hear(toTest[0])) return;
    ::kill(daemon.pid(), SIGSTOP);
    eventually([&] { return processState(daemon.pid()) == 'T'; });
    say(toAttacker[1]);
    hear(toTest[0]);
    ::kill(daemon.pid(), SIGCONT);
    say(toAttacker[1]);
  });
  const int attack = runAsNobody({}, [&] {
    std::vector<std::unique_ptr<RawClient>> connections;
    for (int i = 0; i < kNested; ++i) {
      connections.push_back(std::make_unique<RawClient>(daemon.socketPath()));
      if (!connections.back()->hello()) return 1;
    }
    if (!say(toTest[1]) || !hear(toAttacker[0])) return 8;
    // Out of band, a plain hello and then the byte that carries the descriptor.
    const auto hello = platform::encodeFrame(
        outOfBand ? json{{"type", "hello"}, {"appIdentifier", kTestAppId}}
                  : json{{"type", "hello"}, {"appIdentifier", kTestAppId}, {"fd", true}});
    std::vector<bool> sent;
    for (auto& connection : connections) {
      int tcp = -1;
      const int nested = nestedLingeringSocket(portOf(listener), &tcp);
      if (nested < 0) return 2;
      if (outOfBand) connection->sendRaw(std::string(hello->view()));
      const ssize_t n = outOfBand
                            ? sendWithRights(connection->nativeHandle(), "x", nested, MSG_OOB)
                            : sendWithRights(connection->nativeHandle(), hello->view(), nested);
      const int error = errno;
      if (n < 0) {
        // Still ours alone: reset, so that closing it here does not wait.
        const linger reset{1, 0};
        ::setsockopt(tcp, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      // With the daemon stopped, a passed one is still held in its queue.
      ::close(tcp);
      ::close(nested);
      const ssize_t whole = outOfBand ? 1 : static_cast<ssize_t>(hello->size());
      if (kernelRefuses ? n >= 0 || error != EPERM : n != whole) {
        return kernelRefuses ? 3 : 5;
      }
    }
    if (!say(toTest[1]) || !hear(toAttacker[0])) return 9;
    for (auto& connection : connections) {
      // Nothing reached the daemon and the connection is served, or the
      // daemon refuses what did by ending the connection.
      if (kernelRefuses ? !connection->hello()
                        : !connection->closedByPeer(std::chrono::seconds(20))) {
        return kernelRefuses ? 4 : 6;
      }
    }
    // One that passed descriptors is refused new connections for a while.
    RawClient again(daemon.socketPath());
    if (kernelRefuses ? !again.hello() : !again.closedByPeer()) return 7;
    return 0;
  });
  // A daemon left stopped by a failed attack is let go.
  ::close(toTest[1]);
  conductor.join();
  ::kill(daemon.pid(), SIGCONT);
  for (int fd : {toTest[0], toAttacker[0], toAttacker[1]}) ::close(fd);
  EXPECT_EQ(attack, 0);

  // Another account is served meanwhile, and root throughout.
  EXPECT_EQ(runAs(65533, {permittedGid()},
                  [&] {
                    RawClient member(daemon.socketPath());
                    return member.hello() ? 0 : 1;
                  }),
            0);
  EXPECT_TRUE(root.request({{"type", "loadAll"}}, std::chrono::seconds(20)));

  // Connections that come and go leave nothing open in the daemon: far more
  // of them than it may hold descriptors.
  for (int i = 0; i < 1100; ++i) {
    const int s = connectTo(daemon.socketPath());
    ASSERT_GE(s, 0) << i;
    ::close(s);
  }
  RawClient fresh(daemon.socketPath());
  EXPECT_TRUE(fresh.hello());
  EXPECT_TRUE(root.request({{"type", "loadAll"}}));
  EXPECT_TRUE(eventually([&] { return openDescriptors(daemon.pid()) == before + 1; }))
      << openDescriptors(daemon.pid()) << " open, " << before << " before";
  // The helper waits in the first lingering close, and still alone: those
  // connections held no descriptor, so the daemon closed them itself.
  if (!kernelRefuses) {
    ASSERT_EQ(helpers.size(), 1u);
    EXPECT_TRUE(eventually([&] { return sleepsIn(helpers.front(), SYS_close); }));
    EXPECT_EQ(childrenOf(daemon.pid()), helpers);
  } else {
    EXPECT_TRUE(childrenOf(daemon.pid()).empty());
  }
  // Ends the lingering: the listener's close resets every socket.
  ::close(listener);
}

INSTANTIATE_TEST_SUITE_P(KernelRefusal, PassedDescriptorTest,
                         ::testing::Values(Passing{true, false}, Passing{false, false},
                                           Passing{true, true}, Passing{false, true}),
                         [](const auto& info) {
                           return std::string(info.param.kernelRefuses ? "ByTheKernel"
                                                                       : "WithoutTheKernel") +
                                  (info.param.outOfBand ? "OutOfBand" : "");
                         });

// The provider runs as an account of its own, so it is held to the same rule
// as any client: nothing it passes can make the daemon wait in a close.
class ProviderDescriptorTest : public NetextdTest, public ::testing::WithParamInterface<bool> {
 protected:
  NetextdOptions options() const override {
    NetextdOptions options = daemonOptions();
    options.kernelRefusesDescriptors = GetParam();
    return options;
  }
};

TEST_P(ProviderDescriptorTest, ALingeringSocketFromTheProviderNeitherBlocksNorStays) {
  const bool kernelRefuses = GetParam();
  const int listener = silentListener();
  ASSERT_GE(listener, 0);
  activate();
  const std::string id = save();
  const std::size_t idle = openDescriptors(daemon_->pid());
  start(id, {{"start", "complete"}});
  ASSERT_TRUE(waitStatus(*client_, id, kConnected));
  const std::size_t running = openDescriptors(daemon_->pid());

  const auto answer = message(id, "linger:" + std::to_string(portOf(listener)));
  if (kernelRefuses) {
    // Refused when sent: the tunnel goes on as before.
    EXPECT_EQ(answer, json("refused"));
    EXPECT_EQ(message(id, "echo:still"), json("still"));
  } else {
    // Taken in, it ends the provider's session; its last close is the helper's.
    EXPECT_NE(answer, json("refused"));
    EXPECT_TRUE(waitStatus(*client_, id, kDisconnected));
  }
  // The loop was never held: root is answered, and a new connection too.
  EXPECT_TRUE(client_->request({{"type", "loadAll"}}, std::chrono::seconds(20)));
  RawClient fresh(daemon_->socketPath());
  EXPECT_TRUE(fresh.hello());
  // Nothing the provider sent stays open in the daemon: beside the new
  // connection, what the tunnel holds while it runs, and once it ended not even that.
  const std::size_t expected = (kernelRefuses ? running : idle) + 1;
  EXPECT_TRUE(eventually([&] { return openDescriptors(daemon_->pid()) == expected; }))
      << openDescriptors(daemon_->pid()) << " open, " << expected << " expected";
  // Ends the lingering: the listener's close resets the socket.
  ::close(listener);
}

INSTANTIATE_TEST_SUITE_P(KernelRefusal, ProviderDescriptorTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? std::string("ByTheKernel")
                                             : std::string("WithoutTheKernel");
                         });

// As on kernels before Linux 6.16, which cannot refuse passed descriptors,
// with a file system whose closes can be made to wait.
class FallbackPathTest : public NetextdTest {
 protected:
  NetextdOptions options() const override {
    NetextdOptions options = daemonOptions();
    options.kernelRefusesDescriptors = false;
    // Soon enough for the test to see the loop drop an idle connection.
    options.helloTimeoutMs = 1000;
    return options;
  }

  ~FallbackPathTest() override {
    // The server ends first, and with it every wait for it: the control's
    // closer can be reaped, the daemon stopped.
    fuse_.reset();
    if (closer_ > 0) ::waitpid(closer_, nullptr, 0);
  }

  // False when the file system cannot be mounted here.
  bool mount(uid_t answeredUid, bool stallWrites = false) {
    fuse_ = std::make_unique<StallingFuse>(mountDir_.path(), answeredUid, stallWrites);
    return fuse_->mounted();
  }

  // Root is answered, and a member of the group.
  void expectServed() {
    EXPECT_TRUE(client_->request({{"type", "loadAll"}}, std::chrono::seconds(20)));
    EXPECT_EQ(runAs(65533, {permittedGid()},
                    [&] {
                      RawClient member(daemon_->socketPath());
                      return member.hello() ? 0 : 1;
                    }),
              0);
  }

  TempDir mountDir_;
  std::unique_ptr<StallingFuse> fuse_;
  pid_t closer_ = -1;  // the control's
};

// Whether child `pid` has ended; it is left to be reaped.
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Every close() of a file runs its flush, not only the last; a file on a
// FUSE mount whose server never answers it keeps the closer waiting, killed
// or not. The daemon must make no such close, nor any process it forks.
TEST_F(FallbackPathTest, AFileWhoseFlushNeverEndsIsClosedByNoneOfTheDaemonsProcesses) {
  if (!mount(65534)) GTEST_SKIP() << "needs /dev/fuse and the right to mount";
  StallingFuse& fuse = *fuse_;
  pid_t& closer = closer_;

  // Control: anyone's close of the file but the attacker's waits, and a
  // signal only makes the wait uninterruptible.
  closer = ::fork();
  if (closer == 0) {
    ::close(::open(fuse.file().c_str(), O_RDONLY | O_CLOEXEC));
    ::_exit(0);
  }
  ASSERT_GT(closer, 0);
  ASSERT_TRUE(fuse.waitFor(1, 0));
  ::kill(closer, SIGKILL);
  EXPECT_TRUE(eventually([&] { return processState(closer) == 'D'; }));

  // The attacker, an ordinary account, passes the file where no descriptor
  // is expected and lets go of its own copy: from then on the daemon's side
  // holds the only one.
  const int attack = runAsNobody({}, [&] {
    const int file = ::open(fuse.file().c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return 1;
    const int s = sendWithDescriptor(daemon_->socketPath(), {{"type", "loadAll"}, {"id", 1}}, file);
    ::close(file);
    if (s < 0) return 2;
    const bool refused = endedByDaemon(s);
    ::close(s);
    if (!refused) return 3;
    return 0;
  });
  EXPECT_EQ(attack, 0);
  // The file went with its last reference, flushed by nobody but its owner.
  EXPECT_TRUE(fuse.waitFor(1, 1));

  // Root is served, and another account; the loop still drops a connection
  // that stays silent.
  expectServed();
  RawClient silent(daemon_->socketPath());
  EXPECT_TRUE(silent.closedByPeer(std::chrono::seconds(20)));
  // It still starts a provider (a fork and an exec), and flushes nothing.
  activate();
  const std::string id = save();
  start(id, {{"start", "complete"}});
  EXPECT_TRUE(waitStatus(*client_, id, kConnected));
  EXPECT_EQ(message(id, "echo:still"), json("still"));
  EXPECT_EQ(fuse.unansweredFlushes(), 1);

  // It stops at once, while the control's close still waits beside it.
  const pid_t daemon = daemon_->pid();
  ::kill(daemon, SIGTERM);
  EXPECT_TRUE(eventually([&] { return ended(daemon); }, std::chrono::seconds(20)));
  EXPECT_FALSE(ended(closer));
}

// A last close can wait where no signal reaches too: a FUSE file's, when the
// file has a page not yet written and its server never answers the write. A
// helper stuck so is replaced once its queue is full, but only so many exist;
// the daemon serves, and stops, beside them.
TEST_F(FallbackPathTest, HelpersLeftWaitingInLastClosesAreBounded) {
  using platform::DescriptorDisposer;
  if (!mount(StallingFuse::kEveryone, true))
    GTEST_SKIP() << "needs /dev/fuse and the right to mount";
  StallingFuse& fuse = *fuse_;
  pid_t& closer = closer_;
  // A socket whose queue holds an open of the file, made while the file has
  // nothing to write, so that the close of the open here returns.
  auto holdingAnOpen = [&] {
    const int file = ::open(fuse.file().c_str(), O_RDONLY | O_CLOEXEC);
    const int holder = file < 0 ? -1 : socketHolding(file);
    if (file >= 0) ::close(file);
    return holder;
  };

  // Control: the last close of such a socket, once the file has such a
  // page, waits, and a signal does not end the wait. The closer writes the
  // page too: whoever holds the open it wrote with waits in its close, so
  // this process holds none, nor do those it forks.
  int toCloser[2];
  int fromCloser[2];
  ASSERT_EQ(::pipe2(toCloser, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(fromCloser, O_CLOEXEC), 0);
  const int controlHolder = holdingAnOpen();
  ASSERT_GE(controlHolder, 0);
  closer = ::fork();
  if (closer == 0) {
    if (!hear(toCloser[0])) ::_exit(0);
    const int writer = ::open(fuse.file().c_str(), O_WRONLY | O_CLOEXEC);
    const std::string page(4096, 'x');
    if (writer < 0 || ::write(writer, page.data(), page.size()) != 4096) ::_exit(1);
    say(fromCloser[1]);
    ::close(controlHolder);
    ::_exit(0);
  }
  ASSERT_GT(closer, 0);
  for (int fd : {controlHolder, toCloser[0], fromCloser[1]}) ::close(fd);

  // The attacker passes sockets holding opens, one in every few of what it
  // passes, in all several times what a helper's queue takes (some hundred):
  // every helper soon meets one. It lets go of its copies while the daemon
  // is stopped, so that the daemon's side holds the last references.
  constexpr int kHolders = 36;
  constexpr int kBetween = 20;
  const pid_t daemon = daemon_->pid();
  int toTest[2];
  int toAttacker[2];
  ASSERT_EQ(::pipe2(toTest, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(toAttacker, O_CLOEXEC), 0);
  std::thread conductor([&] {
    if (!hear(toTest[0]) || !say(toCloser[1]) || !hear(fromCloser[0])) return;
    ::kill(daemon, SIGSTOP);
    eventually([&] { return processState(daemon) == 'T'; });
    say(toAttacker[1]);
    hear(toTest[0]);
    ::kill(daemon, SIGCONT);
    say(toAttacker[1]);
  });
  const int attack = runAsNobody({}, [&] {
    // Room for what it holds and has in flight, whatever the soft limit.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    std::vector<int> holders;
    for (int i = 0; i < kHolders; ++i) {
      holders.push_back(holdingAnOpen());
      if (holders.back() < 0) return 1;
    }
    if (!say(toTest[1]) || !hear(toAttacker[0])) return 2;
    const auto request = platform::encodeFrame({{"type", "loadAll"}, {"id", 1}});
    std::vector<int> connections;
    for (int holder : holders) {
      for (int i = 0; i <= kBetween; ++i) {
        const int passed = i == 0 ? holder : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int s = connectTo(daemon_->socketPath());
        if (s < 0 || sendWithRights(s, request->view(), passed) < 0) return 3;
        ::close(passed);
        connections.push_back(s);
      }
    }
    if (!say(toTest[1]) || !hear(toAttacker[0])) return 4;
    for (int s : connections) {
      if (!endedByDaemon(s)) return 5;
      ::close(s);
    }
    return 0;
  });
  ::close(toTest[1]);
  conductor.join();
  ::kill(daemon, SIGCONT);
  for (int fd : {toTest[0], toAttacker[0], toAttacker[1], toCloser[1], fromCloser[0]}) ::close(fd);
  EXPECT_EQ(attack, 0);
  ASSERT_TRUE(eventually([&] { return processState(closer) == 'D' || ended(closer); }));
  // A kernel that writes such a page back through a copy of it does not
  // wait for the write in a close.
  if (ended(closer)) GTEST_SKIP() << "this kernel does not make a last close wait for a write";
  ::kill(closer, SIGKILL);

  // As many helpers as the bound allows, each left waiting so, and no more.
  EXPECT_TRUE(eventually([&] {
    const auto helpers = childrenOf(daemon);
    return helpers.size() == DescriptorDisposer::kMaxHelpers &&
           std::all_of(helpers.begin(), helpers.end(),
                       [](pid_t helper) { return processState(helper) == 'D'; });
  })) << childrenOf(daemon).size()
      << " helpers";
  // Root is served, and another account.
  expectServed();
  // It stops at once, though what waits in it goes to no helper that can
  // end now.
  ::kill(daemon, SIGTERM);
  EXPECT_TRUE(eventually([&] { return ended(daemon); }, std::chrono::seconds(20)));
  EXPECT_FALSE(ended(closer));
}

// Starts a daemon on `dir` with its standard error in `errors`.
std::unique_ptr<NetextdProcess> startWithErrorsIn(const std::filesystem::path& dir,
                                                  const std::filesystem::path& errors) {
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  auto daemon = std::make_unique<NetextdProcess>(dir, NetextdTest::daemonOptions());
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return daemon;
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SecurityTest, ADamagedProfileStoreIsSetAsideAndTheDaemonServes) {
  namespace fs = std::filesystem;
  const json good = {{"uid", 0},
                     {"appIdentifier", kTestAppId},
                     {"identifier", std::string(32, 'a')},
                     {"profile", profileRecord()}};
  struct Case {
    const char* name;
    std::function<void(const fs::path& store, const fs::path& elsewhere)> make;
    std::size_t profiles;  // readable ones that are served
    bool setAside = true;
    // As the daemon finds the folder: once open to all, anyone could have
    // put a store there before the daemon tightened it.
    mode_t folder = 0700;
  };
  // As the daemon writes its store: 0600.
  auto write = [](const fs::path& p, const std::string& text, mode_t mode = 0600) {
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
  };
  const std::string wellFormed = json::array({good}).dump();
  const Case cases[] = {
      {"truncated",
       [&](const fs::path& p, const fs::path&) {
         write(p, json::array({good}).dump().substr(0, 40));
       },
       0},
      {"empty", [&](const fs::path& p, const fs::path&) { write(p, ""); }, 0},
      {"binary",
       [&](const fs::path& p, const fs::path&) {
         write(p, std::string("\x00\xff\x1f\x8b\x08", 5));
       },
       0},
      {"wrongly typed", [&](const fs::path& p, const fs::path&) { write(p, good.dump()); }, 0},
      {"a link",
       [&](const fs::path& p, const fs::path& elsewhere) {
         write(elsewhere, json::array({good}).dump());
         fs::create_symlink(elsewhere, p);
       },
       0},
      {"a folder", [&](const fs::path& p, const fs::path&) { fs::create_directory(p); }, 0},
      // One entry it cannot read among readable ones: served, and the whole kept.
      {"an unreadable entry",
       [&](const fs::path& p, const fs::path&) {
         json bad = good;
         bad["identifier"] = "not-an-identifier";
         write(p, json::array({good, bad}).dump());
       },
       1},
      // Well formed, but not the daemon's alone: planted in the open folder.
      {"planted by nobody",
       [&](const fs::path& p, const fs::path&) {
         write(p, wellFormed);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       0, true, 0777},
      {"writable by the group",
       [&](const fs::path& p, const fs::path&) { write(p, wellFormed, 0620); }, 0, true, 0777},
      {"writable by others",
       [&](const fs::path& p, const fs::path&) { write(p, wellFormed, 0602); }, 0, true, 0777},
      {"readable by others",
       [&](const fs::path& p, const fs::path&) { write(p, wellFormed, 0644); }, 0, true, 0777},
      // Root's alone, but a second name of another root-only file.
      {"a hard link to another file",
       [&](const fs::path& p, const fs::path& elsewhere) {
         write(elsewhere, wellFormed);
         fs::create_hard_link(elsewhere, p);
       },
       0, true, 0777},
      // The control: the same store as root's alone is served as it is.
      {"root's alone in a folder once open to all",
       [&](const fs::path& p, const fs::path&) { write(p, wellFormed); }, 1, false, 0777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    const fs::path state = other.path() / "state";
    fs::create_directory(state);
    ::chmod(state.c_str(), c.folder);
    const fs::path store = state / "profiles.json";
    c.make(store, other.path() / "elsewhere.json");
    if (::testing::Test::HasFatalFailure()) return;
    const auto before = fs::symlink_status(store).type();
    const std::string original =
        fs::is_regular_file(fs::symlink_status(store)) ? readAll(store) : "";

    auto daemon = startWithErrorsIn(other.path(), other.path() / "stderr");
    ASSERT_TRUE(daemon->running());
    RawClient client(daemon->socketPath());
    ASSERT_TRUE(client.hello());
    auto all = client.request({{"type", "loadAll"}});
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)["profiles"].size(), c.profiles);

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(state)) {
      if (entry.path().filename().string().rfind("profiles.json.damaged-", 0) == 0)
        aside.push_back(entry.path());
    }
    // Closed to others, whatever was found in it.
    EXPECT_EQ(fs::status(state).permissions(), fs::perms::owner_all);
    const std::string reported = readAll(other.path() / "stderr");
    if (!c.setAside) {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(readAll(store), original);
      EXPECT_EQ(reported, "");
    } else {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(fs::symlink_status(aside[0]).type(), before);
      if (!original.empty()) {
        EXPECT_EQ(readAll(aside[0]), original);
      }
      // Reported on one line, before the daemon listened.
      EXPECT_EQ(reported.rfind("netextd: ", 0), 0u) << reported;
      EXPECT_NE(reported.find(aside[0].filename().string()), std::string::npos) << reported;
      EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;
    }

    // Saving works again, and what was set aside stays as it was.
    auto saved = client.request({{"type", "save"}, {"profile", profileRecord()}});
    ASSERT_TRUE(saved && !saved->contains("error"));
    EXPECT_EQ((*client.request({{"type", "loadAll"}}))["profiles"].size(), c.profiles + 1);
    if (!aside.empty() && !original.empty()) {
      EXPECT_EQ(readAll(aside[0]), original);
    }
    // The file the store was a link to or another name of stays as it was.
    const fs::path elsewhere = other.path() / "elsewhere.json";
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(readAll(elsewhere), wellFormed);
    }
  }
}

TEST_F(SecurityTest, AStoreWithADamagedEntryLeavesOneCopyPerContentHoweverOftenItIsRead) {
  namespace fs = std::filesystem;
  TempDir other;
  const fs::path state = other.path() / "state";
  fs::create_directory(state);
  ::chmod(state.c_str(), 0700);
  const fs::path store = state / "profiles.json";
  const json good = {{"uid", 0},
                     {"appIdentifier", kTestAppId},
                     {"identifier", std::string(32, 'a')},
                     {"profile", profileRecord()}};
  auto withBadIdentifier = [&](const std::string& identifier) {
    json bad = good;
    bad["identifier"] = identifier;
    return json::array({good, bad}).dump();
  };
  auto write = [](const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), 0600);
  };
  // The copies, by content.
  auto copies = [&] {
    std::multiset<std::string> found;
    for (const auto& entry : fs::directory_iterator(state)) {
      if (entry.path().filename().string().rfind("profiles.json.damaged-", 0) == 0)
        found.insert(readAll(entry.path()));
    }
    return found;
  };
  // Starts and stops a daemon on the store as it is (nothing saved, which
  // would drop the damaged entry); what it reported.
  auto startOnce = [&] {
    auto daemon = startWithErrorsIn(other.path(), other.path() / "stderr");
    EXPECT_TRUE(daemon->running());
    RawClient client(daemon->socketPath());
    EXPECT_TRUE(client.hello());
    auto all = client.request({{"type", "loadAll"}});
    EXPECT_TRUE(all && (*all)["profiles"].size() == 1u);
    return readAll(other.path() / "stderr");
  };

  const std::string first = withBadIdentifier("not-an-identifier");
  write(store, first);
  std::string firstCopy;
  for (int start = 1; start <= 8; ++start) {
    SCOPED_TRACE(start);
    const std::string reported = startOnce();
    ASSERT_EQ(copies(), std::multiset<std::string>{first});
    // Each start names the one copy.
    for (const auto& entry : fs::directory_iterator(state)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("profiles.json.damaged-", 0) != 0) continue;
      if (firstCopy.empty()) firstCopy = name;
      EXPECT_EQ(name, firstCopy);
      EXPECT_NE(reported.find(name), std::string::npos) << reported;
    }
  }

  // The control: other damaged content gets a copy of its own, once.
  const std::string second = withBadIdentifier("another-bad-one");
  write(store, second);
  startOnce();
  startOnce();
  EXPECT_EQ(copies(), (std::multiset<std::string>{first, second}));

  // A lookalike copy that someone else could have written is no copy: the
  // content still gets one of the daemon's own.
  const std::string third = withBadIdentifier("a-third-bad-one");
  const fs::path planted = state / "profiles.json.damaged-20000101T000000Z";
  write(planted, third);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  write(store, third);
  startOnce();
  startOnce();
  EXPECT_EQ(copies(), (std::multiset<std::string>{first, second, third, third}));
}

TEST_F(SecurityTest, TheProviderKeepsOnlyLowPortBindingAndNoDaemonSocketIsInherited) {
  activate();
  const std::string id = save();
  start(id, {{"start", "complete"}});
  ASSERT_TRUE(waitStatus(*client_, id, kConnected));
  auto caps = message(id, "caps");
  ASSERT_TRUE(caps);
  const json sets = json::parse(caps->get<std::string>());
  // Binding a low port; provider_confinement_test shows the rest of what it
  // runs with.
  const std::uint64_t kept = 1ULL << CAP_NET_BIND_SERVICE;
  for (const char* set : {"CapEff", "CapPrm", "CapBnd", "CapInh", "CapAmb"})
    EXPECT_EQ(std::stoull(sets.value(set, "x"), nullptr, 16), kept) << set;

  // Every socket of the daemon (the listening one, its clients') closes on exec,
  // so no helper it runs inherits one.
  const std::filesystem::path fds = "/proc/" + std::to_string(daemon_->pid()) + "/fd";
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:", 0) != 0) continue;
    std::ifstream info("/proc/" + std::to_string(daemon_->pid()) + "/fdinfo/" +
                       entry.path().filename().string());
    std::string key, flags;
    while (info >> key && key != "flags:") {
    }
    info >> flags;
    ++sockets;
    EXPECT_TRUE(std::stoul(flags, nullptr, 8) & O_CLOEXEC) << entry.path() << " flags " << flags;
  }
  EXPECT_GE(sockets, 2);  // at least the listening socket and this client's
}

// A daemon whose standard error, its log, goes to a file.
class ProviderLogTest : public NetextdTest {
 protected:
  NetextdOptions options() const override {
    NetextdOptions options = daemonOptions();
    options.captureLog = true;
    return options;
  }
};

TEST_F(ProviderLogTest, TheProvidersLinesAreMarkedAsItsOwnAndNoneReadsAsTheDaemons) {
  activate();
  const std::string id = save();
  start(id, {{"start", "complete"}});
  ASSERT_TRUE(waitStatus(*client_, id, kConnected));
  // Lines that would read as the daemon's: plain, behind a carriage return
  // or a terminal escape, behind a run longer than a line, and one left
  // unfinished when the provider ends.
  const std::string run(3000, 'x');
  const auto pid =
      message(id, "stderr:netextd: forged\nok\rnetextd: carriage\n\x1b[2Knetextd: escape\n" + run +
                      "netextd: run\nnetextd: unfinished");
  ASSERT_TRUE(pid && pid->is_string());
  // The stop ends the provider; the daemon relays what it wrote before it
  // reports the tunnel down.
  client_->request({{"type", "stop"}, {"identifier", id}});
  ASSERT_TRUE(waitStatus(*client_, id, kDisconnected));

  const std::string mark = "harbrix-provider[" + pid->get<std::string>() + "]: ";
  const std::size_t line = 1024;
  const std::vector<std::string> expected = {
      mark + "netextd: forged",         mark + "ok\\x0dnetextd: carriage",
      mark + "\\x1b[2Knetextd: escape", mark + run.substr(0, line),
      mark + run.substr(line, line),    mark + run.substr(2 * line) + "netextd: run",
      mark + "netextd: unfinished"};
  std::vector<std::string> providers;
  std::istringstream log(daemon_->log());
  for (std::string text; std::getline(log, text);) {
    if (text.rfind(mark, 0) == 0) {
      providers.push_back(text);
    } else {
      for (const char* written : {"forged", "carriage", "escape", "xxxxxxxx", "unfinished"})
        EXPECT_EQ(text.find(written), std::string::npos) << text;
    }
  }
  EXPECT_EQ(providers, expected);
}

TEST_F(SecurityTest, WhatDoesNotFitAFrameIsAnsweredWithAnError) {
  // 32 profiles of about 60 KiB: their list does not fit one frame.
  json record = profileRecord();
  json configuration = json::object();
  for (int i = 0; i < 15; ++i) configuration["k" + std::to_string(i)] = std::string(4000, 'v');
  record["protocol"]["providerConfiguration"] = configuration;
  std::string id;
  for (int i = 0; i < 32; ++i) {
    auto saved = client_->request({{"type", "save"}, {"profile", record}});
    ASSERT_TRUE(saved && !saved->contains("error"));
    id = (*saved)["profile"]["identifier"];
  }
  auto all = client_->request({{"type", "loadAll"}});
  ASSERT_TRUE(all);
  ASSERT_TRUE(all->contains("error")) << all->dump().substr(0, 200);
  EXPECT_EQ((*all)["error"]["domain"], "HarbrixNetextProtocol");
  EXPECT_EQ((*all)["error"]["code"], 5);
  // One of them alone is answered.
  ASSERT_FALSE(client_->request({{"type", "load"}, {"identifier", id}})->contains("error"));

  // Start options that fit the client's frame but not the provider's: numbers
  // written short that the daemon writes out in full ("1e9" is
  // "1000000000.0"). The start fails instead of waiting for ever.
  activate();
  std::string numbers = "1e9";
  for (int i = 0; i < 100000; ++i) numbers += ",1e9";
  const std::string text =
      R"({"type":"start","id":77,"identifier":")" + id + R"(","options":{"p":[)" + numbers + "]}}";
  ASSERT_LT(text.size(), platform::kMaxFrameBytes);
  const std::string frame =
      std::string{static_cast<char>(text.size() >> 24), static_cast<char>(text.size() >> 16),
                  static_cast<char>(text.size() >> 8), static_cast<char>(text.size())} +
      text;
  client_->sendRaw(frame);
  std::optional<json> r;
  while ((r = client_->read()) && !r->contains("reply")) {
  }
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["reply"], 77);
  ASSERT_TRUE(r->contains("error")) << r->dump().substr(0, 200);
  EXPECT_EQ((*r)["error"]["code"], 3);
  // And the slot is free: a start that fits connects.
  start(id, {{"start", "complete"}});
  EXPECT_TRUE(waitStatus(*client_, id, kConnected));
}

TEST_F(SecurityTest, StartsAndSilentConnectionsAreBoundedAndRootIsNeverCappedOut) {
  TempDir other;
  NetextdOptions options = daemonOptions();
  options.helloTimeoutMs = 300;
  options.startTimeoutMs = 300;
  NetextdProcess daemon(other.path(), options);
  ASSERT_TRUE(daemon.running());
  RawClient root(daemon.socketPath());
  ASSERT_TRUE(root.hello());
  // Silent: closed; the one that said hello stays served.
  RawClient silent(daemon.socketPath());
  EXPECT_TRUE(silent.closedByPeer());
  EXPECT_TRUE(root.request({{"type", "loadAll"}}));

  // A provider that never completes its start ends disconnected.
  const auto app = makeAppBundle(other.path(), "Harbrix App", kTestExtensionId, "1");
  ASSERT_FALSE(
      root.request(
              {{"type", "activate"}, {"identifier", kTestExtensionId}, {"bundle", app.string()}})
          ->contains("error"));
  auto saved = root.request({{"type", "save"}, {"profile", profileRecord()}});
  const std::string id = (*saved)["profile"]["identifier"];
  ASSERT_FALSE(
      root.request({{"type", "start"}, {"identifier", id}, {"options", {{"start", "stall"}}}})
          ->contains("error"));
  EXPECT_TRUE(waitStatus(root, id, kConnecting));
  EXPECT_TRUE(waitStatus(root, id, kDisconnected));

  // Root holds more connections than any other uid may.
  std::vector<std::unique_ptr<RawClient>> many;
  for (std::size_t i = 0; i < 24; ++i) {
    many.push_back(std::make_unique<RawClient>(daemon.socketPath()));
    ASSERT_TRUE(many.back()->hello()) << i;
  }
}

TEST_F(SecurityTest, ConnectionsOfOtherUidsNeverLockOutRootOrTheGroup) {
  // Eight uids outside the group hold (nearly) the most connections any uid
  // may, all of them said hello: with root's, every connection the daemon
  // serves to all comers (128).
  constexpr int kUids = 8;
  constexpr int kPerUid = 16;
  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  std::vector<pid_t> holders;
  for (int u = 0; u < kUids; ++u) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(release[1]);
      const uid_t uid = 60001 + u;
      bool served = ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
      std::vector<std::unique_ptr<RawClient>> held;
      for (int i = 0; served && i < (u + 1 < kUids ? kPerUid : kPerUid - 1); ++i) {
        held.push_back(std::make_unique<RawClient>(daemon_->socketPath()));
        served = served && held.back()->hello();
      }
      const char byte = served ? 'r' : 'f';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
      char ignored;
      while (::read(release[0], &ignored, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    holders.push_back(child);
  }
  ::close(ready[1]);
  ::close(release[0]);
  int holding = 0;
  // One byte from each holder, which keeps its end open until released.
  for (int heard = 0; heard < kUids; ++heard) {
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) break;
    holding += byte == 'r' ? 1 : 0;
  }
  ::close(ready[0]);
  EXPECT_EQ(holding, kUids);

  // Control: one more connection outside the group is refused.
  EXPECT_EQ(runAs(60100, {},
                  [&] {
                    RawClient other(daemon_->socketPath());
                    return other.closedByPeer() ? 0 : 1;
                  }),
            0);
  // Root gets its connections, more than any uid's cap.
  std::vector<std::unique_ptr<RawClient>> roots;
  for (int i = 0; i < kPerUid + 4; ++i) {
    roots.push_back(std::make_unique<RawClient>(daemon_->socketPath()));
    EXPECT_TRUE(roots.back()->hello()) << i;
  }
  // A member gets as many as its own cap allows, and no more.
  EXPECT_EQ(runAs(65534, {permittedGid()},
                  [&] {
                    std::vector<std::unique_ptr<RawClient>> member;
                    for (int i = 0; i < kPerUid; ++i) {
                      member.push_back(std::make_unique<RawClient>(daemon_->socketPath()));
                      if (!member.back()->hello()) return 1;
                    }
                    if (!member.front()->request({{"type", "loadAll"}})) return 2;
                    RawClient beyond(daemon_->socketPath());
                    return beyond.closedByPeer() ? 0 : 3;
                  }),
            0);
  EXPECT_TRUE(client_->request({{"type", "loadAll"}}));

  ::close(release[1]);
  for (pid_t child : holders) {
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST_F(SecurityTest, APipeliningClientIsServedAsItReadsAndRootInTurn) {
  // Replies of about 60 KiB each.
  json record = profileRecord();
  json configuration = json::object();
  for (int i = 0; i < 15; ++i) configuration["k" + std::to_string(i)] = std::string(4000, 'v');
  record["protocol"]["providerConfiguration"] = configuration;
  ASSERT_FALSE(client_->request({{"type", "save"}, {"profile", record}})->contains("error"));
  constexpr int kRequests = 1400;  // about 84 MB of replies
  RawClient greedy(daemon_->socketPath());
  ASSERT_TRUE(greedy.hello());
  std::string burst;
  for (int i = 1; i <= kRequests; ++i)
    burst += platform::encodeFrame({{"type", "loadAll"}, {"id", i}})->view();
  greedy.sendRaw(burst);
  // Root is answered while the greedy client's requests are still queued (the
  // bound only guards against a daemon busy with all of them first).
  RawClient root(daemon_->socketPath());
  ASSERT_TRUE(root.hello());
  EXPECT_TRUE(root.request({{"type", "loadAll"}}, std::chrono::seconds(20)));
  // The greedy client gets every answer, in order, as it reads them.
  for (int i = 1; i <= kRequests; ++i) {
    auto r = greedy.read(std::chrono::seconds(20));
    ASSERT_TRUE(r) << i;
    ASSERT_EQ((*r)["reply"], i);
    ASSERT_EQ((*r)["profiles"].size(), 1u);
  }
}

TEST_F(SecurityTest, LargeRequestsFromManyConnectionsDoNotStarveRoot) {
  using platform::NetextService;
  // Sixteen connections of one uid send the largest requests it may, in bytes
  // and in values, as fast as the daemon takes them.
  constexpr int kConnections = 16;
  Flood flood(daemon_->socketPath(), 65534, kConnections,
              heavyRequestFrame(NetextService::kMaxRequestBytes, NetextService::kMaxRequestValues));
  ASSERT_TRUE(flood.waitReplies(4 * kConnections));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // The flood's answers from here on wait unread in its sockets, where they
    // are counted exactly.
    flood.pauseReading();
    RawClient root(daemon_->socketPath());
    const std::uint64_t before = flood.unreadReplies();
    root.send({{"type", "hello"}, {"id", 1}, {"appIdentifier", kTestAppId}});
    pollfd answered{root.nativeHandle(), POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 20000), 1);
    const std::uint64_t meanwhile = flood.unreadReplies() - before;
    auto reply = root.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["reply"], 1);
    // Root waited for fewer of the flood's requests than one per connection:
    // the uid's connections take turns at one share of the loop. (Each taking
    // its own turn, they answered some 30 to 60 meanwhile.)
    EXPECT_LT(meanwhile, static_cast<std::uint64_t>(kConnections));
    flood.resumeReading();
    // Control: the flood is served all along, only not ahead of root.
    ASSERT_TRUE(flood.waitReplies(flood.replies() + kConnections));
  }
  EXPECT_EQ(flood.ended(), 0);

  // A byte or a value beyond those limits ends a connection of any uid but
  // root (this one holds no connection yet) before the request is read; root
  // may send such requests.
  const std::string heavier[] = {
      heavyRequestFrame(NetextService::kMaxRequestBytes + 1, NetextService::kMaxRequestValues),
      heavyRequestFrame(NetextService::kMaxRequestBytes, NetextService::kMaxRequestValues + 8)};
  for (const auto& frame : heavier) {
    EXPECT_EQ(runAs(65533, {},
                    [&] {
                      RawClient other(daemon_->socketPath());
                      if (!other.hello()) return 1;
                      other.sendRaw(frame);
                      return other.closedByPeer() ? 0 : 2;
                    }),
              0);
    client_->sendRaw(frame);
    auto answer = client_->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["reply"], 1);
  }
}

TEST_F(SecurityTest, ConnectionsThatSendAndLeaveAreLetGoAndTheirUidServed) {
  using platform::NetextService;
  constexpr int kConnections = NetextService::kMaxClientsPerUid;
  const std::string frame =
      heavyRequestFrame(NetextService::kMaxRequestBytes, NetextService::kMaxRequestValues);
  const std::size_t idle = openDescriptors(daemon_->pid());
  // As many connections as the uid may hold send four of the largest
  // requests each and close without reading a reply: the daemon reads on
  // until every one was sent...
  EXPECT_TRUE(sendAndLeave(daemon_->socketPath(), 65534, kConnections, frame, 4));
  // ... and keeps none of them.
  EXPECT_TRUE(eventually([&] { return openDescriptors(daemon_->pid()) == idle; }))
      << openDescriptors(daemon_->pid()) << " open, " << idle << " when idle";
  // As many that read their replies, until they leave all at once.
  {
    Flood flood(daemon_->socketPath(), 65534, kConnections, frame);
    ASSERT_TRUE(flood.waitReplies(4 * kConnections));
  }
  EXPECT_TRUE(eventually([&] { return openDescriptors(daemon_->pid()) == idle; }))
      << openDescriptors(daemon_->pid()) << " open, " << idle << " when idle";
  // The uid gets every connection it may hold again, and each is served.
  EXPECT_EQ(runAs(65534, {},
                  [&] {
                    std::vector<std::unique_ptr<RawClient>> again;
                    for (int i = 0; i < kConnections; ++i) {
                      again.push_back(std::make_unique<RawClient>(daemon_->socketPath()));
                      if (!again.back()->hello()) return 1;
                    }
                    for (auto& c : again)
                      if (!c->request({{"type", "loadAll"}})) return 2;
                    return 0;
                  }),
            0);
}

TEST_F(SecurityTest, TheProviderIsHeldToTheCapsOfAClient) {
  using platform::NetextService;
  activate();
  const std::string id = save();
  struct Case {
    const char* what;
    std::size_t bytes;
    std::size_t values;
    bool ends;
  };
  // The first is the control: the same weight within the caps passes.
  const Case cases[] = {
      {"at the caps", NetextService::kMaxRequestBytes, NetextService::kMaxRequestValues, false},
      {"a byte beyond", NetextService::kMaxRequestBytes + 1, NetextService::kMaxRequestValues,
       true},
      {"values beyond", NetextService::kMaxRequestBytes, NetextService::kMaxRequestValues + 8,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(id, {{"start", "complete"}});
    ASSERT_TRUE(waitStatus(*client_, id, kConnected));
    const auto answer =
        message(id, "heavy:" + std::to_string(c.bytes) + ":" + std::to_string(c.values));
    if (c.ends) {
      // Ended before the message was read into a tree: the provider's
      // answer behind it never arrives.
      EXPECT_NE(answer, json("sent"));
      EXPECT_TRUE(waitStatus(*client_, id, kDisconnected));
    } else {
      EXPECT_EQ(answer, json("sent"));
      EXPECT_EQ(message(id, "echo:still"), json("still"));
      ASSERT_FALSE(client_->request({{"type", "stop"}, {"identifier", id}})->contains("error"));
      EXPECT_TRUE(waitStatus(*client_, id, kDisconnected));
    }
  }
}

TEST_F(SecurityTest, TheServiceEnforcesTheActivationRules) {
  namespace fs = std::filesystem;
  auto activateFrom = [](RawClient& c, const fs::path& app, int id) {
    c.send({{"type", "activate"},
            {"id", id},
            {"identifier", kTestExtensionId},
            {"bundle", app.string()}});
    std::optional<json> m;
    while ((m = c.read()) && m->value("event", "") != "replacement" && !m->contains("reply")) {
    }
    if (m && m->value("event", "") == "replacement") {
      c.send({{"type", "replaceAnswer"}, {"request", id}, {"replace", true}});
      m = c.read();
    }
    return m && m->contains("error") ? (*m)["error"].value("code", -1) : (m ? 0 : -2);
  };
  // Only directly in the applications folder (here the test's folder).
  const fs::path nested = dir_->path() / "Sub";
  fs::create_directory(nested);
  EXPECT_EQ(activateFrom(*client_, makeAppBundle(nested, "Harbrix App", kTestExtensionId, "5"), 1),
            3);
  TempDir outside;
  const auto away = makeAppBundle(outside.path(), "Away", kTestExtensionId, "5");
  fs::create_directory_symlink(away, dir_->path() / "Linked.app");
  EXPECT_EQ(activateFrom(*client_, dir_->path() / "Linked.app", 2), 3);
  EXPECT_FALSE(registry().has_value());

  // Activated by root at version 5.
  ASSERT_EQ(activateFrom(*client_, bundle("5", 0755, "Five"), 3), 0);
  const auto older = bundle("4", 0755, "Four");
  const auto dotted = bundle("6.1", 0755, "Dotted");
  const auto newer = bundle("6", 0755, "Six");
  EXPECT_EQ(
      runAsNobody(
          {permittedGid()},
          [&] {
            RawClient member(daemon_->socketPath());
            if (!member.hello()) return 1;
            // Lower, or not a number: refused to a member.
            if (activateFrom(member, older, 10) != 13) return 2;
            if (activateFrom(member, dotted, 11) != 13) return 3;
            // Newer: replaced, and root stays the activator.
            if (activateFrom(member, newer, 12) != 0) return 4;
            auto r = member.request({{"type", "deactivate"}, {"identifier", kTestExtensionId}});
            if (!r || !r->contains("error") || (*r)["error"]["code"] != 13) return 5;
            return 0;
          }),
      0);
  EXPECT_EQ(registry().value_or(""), "6");
  // Root may go back.
  EXPECT_EQ(activateFrom(*client_, older, 20), 0);
  EXPECT_EQ(registry().value_or(""), "4");
  auto r = client_->request({{"type", "deactivate"}, {"identifier", kTestExtensionId}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->contains("error")) << r->dump();
}

}  // namespace
}  // namespace harbrix::testing
