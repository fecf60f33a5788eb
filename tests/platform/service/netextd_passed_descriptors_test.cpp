// netextd under attack from local accounts: what a client or the provider
// can make the daemon hold or wait for with the descriptors it passes in.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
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
#include <string>
#include <thread>
#include <vector>

#include "netextd_test.h"
#include "passed_descriptors.h"
#include "platform/netext/message_codec.h"
#include "platform/service/descriptor_disposer.h"
#include "process_watch.h"
#include "stalling_fuse.h"

namespace harbrix::testing {
namespace {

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

// The child processes of `pid`.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child; in >> child;) children.push_back(child);
  return children;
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

}  // namespace
}  // namespace harbrix::testing
