// The control socket's framing against a recording device: replies, errno
// answers to malformed requests, clients one after another, and the real
// socket file in /var/run/wireguard (root only).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/uapi_socket.h"
#include "event_wait.h"
#include "netns_pair.h"

namespace harbrix::engine {
namespace {

using namespace std::chrono_literals;

UniqueFd connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    fd.reset();
  return fd;
}

// Sends `request`, then reads until the server hangs up or `replies` complete
// replies ("...\n\n") arrived or two seconds passed.
std::string exchange(int fd, const std::string& request, int replies) {
  if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  auto complete = [&] {
    int count = 0;
    for (size_t at = reply.find("errno="); at != std::string::npos;
         at = reply.find("errno=", at + 1)) {
      if (reply.find("\n\n", at) != std::string::npos) ++count;
    }
    return count >= replies;
  };
  while (!complete() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

// True when the server closed the connection (within a second).
bool hungUp(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) <= 0) return false;
  char c;
  // A server that closes with unread input resets the connection instead.
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

class UapiSocketFraming : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/harbrix-uapi-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/test.sock";
    start(UapiSocket::kDefaultDeadline);
  }

  void start(std::chrono::milliseconds deadline) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd.get(), 8), 0);
    UapiSocket::Handlers handlers;
    handlers.set = [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      sets_.emplace_back(text);
      return setResult_;
    };
    handlers.get = [] { return Secret("private_key=00\nlisten_port=51820\nerrno=0\n"); };
    socket_ = std::make_unique<UapiSocket>(std::move(fd), path_, std::move(handlers), deadline);
    server_ = std::thread([this] { socket_->serve(); });
  }

  void stop() {
    if (socket_) socket_->close();
    if (server_.joinable()) server_.join();
    socket_.reset();
  }

  void TearDown() override {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::vector<std::string> sets() {
    std::lock_guard lock(mutex_);
    return sets_;
  }

  std::string dir_;
  std::string path_;
  std::unique_ptr<UapiSocket> socket_;
  std::thread server_;
  std::mutex mutex_;
  std::vector<std::string> sets_;
  int setResult_ = 0;
};

TEST_F(UapiSocketFraming, AnswersGetAndSetAndKeepsTheConnection) {
  UniqueFd fd = connectTo(path_);
  ASSERT_TRUE(fd);
  EXPECT_EQ(exchange(fd.get(), "get=1\n\n", 1), "private_key=00\nlisten_port=51820\nerrno=0\n\n");
  EXPECT_EQ(exchange(fd.get(), "set=1\nlisten_port=1\npublic_key=ab\nallowed_ip=10.0.0.0/8\n\n", 1),
            "errno=0\n\n");
  // A second request on the same connection, in two pieces.
  // The server takes the first piece off the socket before the second is
  // sent, so it reads them apart.
  ::send(fd.get(), "set=1\njc=", 9, MSG_NOSIGNAL);
  ASSERT_TRUE(netns::waitUntilPeerHasRead(fd.get()));
  EXPECT_EQ(exchange(fd.get(), "3\n\n", 1), "errno=0\n\n");
  fd.reset();
  EXPECT_EQ(sets(), (std::vector<std::string>{
                        "listen_port=1\npublic_key=ab\nallowed_ip=10.0.0.0/8\n", "jc=3\n"}));
}

TEST_F(UapiSocketFraming, ALongRequestArrivesWhole) {
  // Longer than the request buffer reserved up front, with lines near the
  // line limit, sent in one piece.
  std::string body = "private_key=" + std::string(64, 'e') + "\n";
  for (char c : {'a', 'b', 'c'}) body += "i1=<b 0x" + std::string(250 * 1024, c) + ">\n";
  UniqueFd fd = connectTo(path_);
  ASSERT_TRUE(fd);
  std::thread writer([&] {
    const std::string request = "set=1\n" + body + "\n";
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  });
  EXPECT_EQ(exchange(fd.get(), "", 1), "errno=0\n\n");
  writer.join();
  fd.reset();
  const auto applied = sets();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_TRUE(applied[0] == body) << "the request arrived altered (" << applied[0].size()
                                  << " bytes)";
}

TEST_F(UapiSocketFraming, ReportsTheDevicesErrorAsNegativeErrno) {
  setResult_ = -EADDRINUSE;
  UniqueFd fd = connectTo(path_);
  ASSERT_TRUE(fd);
  EXPECT_EQ(exchange(fd.get(), "set=1\nlisten_port=1\n\n", 1),
            "errno=-" + std::to_string(EADDRINUSE) + "\n\n");
  fd.reset();
}

TEST_F(UapiSocketFraming, MalformedRequestsGetEinvalAndAreNeverApplied) {
  const std::string einval = "errno=-" + std::to_string(EINVAL) + "\n\n";
  struct Case {
    const char* what;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"unknown operation", "put=1\n\n"},
      {"operation without value", "get\n\n"},
      {"line without '='", "set=1\nlisten_port=1\nnonsense\n\n"},
      {"stray line after get", "get=1\nlisten_port=1\n\n"},
      {"NUL byte", std::string("set=1\nlisten_port=1\0\n\n", 22)},
      {"line far too long", "set=1\ni1=" + std::string(300 * 1024, 'a') + "\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd fd = connectTo(path_);
    ASSERT_TRUE(fd);
    EXPECT_EQ(exchange(fd.get(), c.request, 1), einval);
    EXPECT_TRUE(hungUp(fd.get()));
    fd.reset();
  }
  EXPECT_TRUE(sets().empty());
}

TEST_F(UapiSocketFraming, ServesClientsOneAfterAnotherAfterAnUnfinishedOne) {
  // A client that hangs up in the middle of a set: nothing is applied.
  UniqueFd fd = connectTo(path_);
  ASSERT_TRUE(fd);
  ::send(fd.get(), "set=1\nlisten_port=7\n", 20, MSG_NOSIGNAL);
  fd.reset();
  for (int i = 0; i < 5; ++i) {
    fd = connectTo(path_);
    ASSERT_TRUE(fd);
    EXPECT_EQ(exchange(fd.get(), "set=1\nlisten_port=" + std::to_string(i) + "\n\n", 1),
              "errno=0\n\n");
    fd.reset();
  }
  const auto applied = sets();
  ASSERT_EQ(applied.size(), 5u);
  EXPECT_EQ(applied.front(), "listen_port=0\n");
}

TEST_F(UapiSocketFraming, CloseStopsTheServerWhileAClientStalls) {
  UniqueFd fd = connectTo(path_);
  ASSERT_TRUE(fd);
  ::send(fd.get(), "set=1\n", 6, MSG_NOSIGNAL);
  // The server holds the unfinished request when it is closed.
  ASSERT_TRUE(netns::waitUntilPeerHasRead(fd.get()));
  const auto start = std::chrono::steady_clock::now();
  socket_->close();
  server_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(std::filesystem::exists(path_));
  fd.reset();
}

TEST_F(UapiSocketFraming, ATricklingClientDoesNotHoldAnotherClientsGet) {
  // A deadline far beyond the test: the trickling client stays served.
  stop();
  start(std::chrono::minutes(10));
  UniqueFd slow = connectTo(path_);
  ASSERT_TRUE(slow);
  ::send(slow.get(), "set=1\nlisten_po", 15, MSG_NOSIGNAL);
  UniqueFd other = connectTo(path_);
  ASSERT_TRUE(other);
  EXPECT_EQ(exchange(other.get(), "get=1\n\n", 1),
            "private_key=00\nlisten_port=51820\nerrno=0\n\n");
  EXPECT_EQ(exchange(other.get(), "set=1\njc=1\n\n", 1), "errno=0\n\n");
  other.reset();
  // The slow client was held all along: its request completes.
  EXPECT_EQ(exchange(slow.get(), "rt=7\n\n", 1), "errno=0\n\n");
  slow.reset();
  EXPECT_EQ(sets(), (std::vector<std::string>{"jc=1\n", "listen_port=7\n"}));
}

TEST_F(UapiSocketFraming, ATricklingClientIsDroppedAtItsDeadline) {
  stop();
  start(1s);
  // A client that sends its request whole is answered within the deadline.
  UniqueFd prompt = connectTo(path_);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(exchange(prompt.get(), "set=1\nlisten_port=1\n\n", 1), "errno=0\n\n");
  prompt.reset();

  // One that sends a byte whenever the server has kept quiet for 50 ms
  // never finishes its request; each byte would restart an idle timer, the
  // deadline counts from the connection. It is dropped, with nothing applied.
  UniqueFd slow = connectTo(path_);
  ASSERT_TRUE(slow);
  ::send(slow.get(), "set=1\nlisten_port=", 18, MSG_NOSIGNAL);
  bool dropped = false;
  for (int bytes = 0; bytes < 400 && !dropped; ++bytes) {
    pollfd p{slow.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char c;
      dropped = ::recv(slow.get(), &c, 1, MSG_DONTWAIT) <= 0;
      ASSERT_TRUE(dropped) << "the server answered an unfinished request";
    } else {
      ::send(slow.get(), "1", 1, MSG_NOSIGNAL);
    }
  }
  EXPECT_TRUE(dropped);
  slow.reset();
  EXPECT_EQ(sets(), std::vector<std::string>{"listen_port=1\n"});
}

TEST(UapiSocketFile, IsPrivateAndRefusesASecondServer) {
  if (!netns::root())
    GTEST_SKIP() << "needs root to create sockets in " << UapiSocket::socketDirectory();
  const std::string name = netns::uniqueName("hxu");
  UapiSocket::Error error;
  int sysErrno = 0;
  auto first = UapiSocket::open(name, {}, error, sysErrno);
  ASSERT_TRUE(first) << static_cast<int>(error) << " " << sysErrno;
  std::thread server([&] { first->serve(); });
  struct stat info {};
  // No fatal assertion while the server thread runs.
  EXPECT_EQ(::stat(UapiSocket::socketPath(name).c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto second = UapiSocket::open(name, {}, error, sysErrno);
  EXPECT_FALSE(second);
  EXPECT_EQ(error, UapiSocket::Error::inUse);

  for (const std::string bad : {"", "a/b", "..", "sixteen-letters!"}) {
    EXPECT_FALSE(UapiSocket::open(bad, {}, error, sysErrno)) << bad;
    EXPECT_EQ(error, UapiSocket::Error::invalidName) << bad;
  }
  first->close();
  server.join();
  EXPECT_FALSE(std::filesystem::exists(UapiSocket::socketPath(name)));
}

TEST(UapiSocketFile, ReplacesOnlyAStaleSocket) {
  if (!netns::root())
    GTEST_SKIP() << "needs root to create sockets in " << UapiSocket::socketDirectory();
  const std::string name = netns::uniqueName("hxu");
  const std::string path = UapiSocket::socketPath(name);
  ASSERT_EQ(::mkdir(UapiSocket::socketDirectory().c_str(), 0755) == 0 || errno == EEXIST, true);
  UapiSocket::Error error;
  int sysErrno = 0;

  // A socket file nobody listens on is a leftover and is replaced.
  {
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    stale.reset();
    auto socket = UapiSocket::open(name, {}, error, sysErrno);
    ASSERT_TRUE(socket) << static_cast<int>(error) << " " << sysErrno;
    socket->close();
  }

  // Anything else stays where it is, untouched, and the start fails.
  char dir[] = "/tmp/harbrix-uapi-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string target = std::string(dir) + "/precious";
  {
    std::FILE* f = std::fopen(target.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("keep me\n", f);
    std::fclose(f);
  }
  struct Case {
    const char* what;
    std::function<int()> make;
  };
  const Case cases[] = {
      {"a regular file",
       [&] {
         const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
         return fd ? 0 : -1;
       }},
      {"a symbolic link to a file", [&] { return ::symlink(target.c_str(), path.c_str()); }},
      {"a dangling symbolic link", [&] { return ::symlink("/nonexistent/harbrix", path.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.make(), 0) << std::strerror(errno);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    EXPECT_FALSE(UapiSocket::open(name, {}, error, sysErrno));
    EXPECT_EQ(error, UapiSocket::Error::socket);
    EXPECT_EQ(sysErrno, -EEXIST);
    struct stat after {};
    EXPECT_EQ(::lstat(path.c_str(), &after), 0) << "removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
    ::unlink(path.c_str());
  }
  std::FILE* f = std::fopen(target.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char text[32] = {};
  std::fgets(text, sizeof text, f);
  std::fclose(f);
  EXPECT_STREQ(text, "keep me\n");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace harbrix::engine
