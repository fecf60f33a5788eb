/*
 * Drives many connections of one unprivileged uid against the daemon's socket. sendAndLeave forks
 * a child that drops to that uid, opens each connection and says hello, pushes `frames` copies of
 * `frame` on every one with non-blocking sends, then exits with every reply unread, while the
 * parent waits on a pidfd for at most `limit`. Flood instead has a child open the connections and
 * pass them back over a socketpair, then runs one writer and one reader thread per socket in the
 * test process. Readers count length-prefixed replies and can be parked through mutex_ and
 * changed_, so that unreadReplies can count what piles up in the kernel buffers meanwhile.
 */
#include "netextd_flood.h"

#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include "netextd_fixture.h"
#include "passed_descriptors.h"

namespace harbrix::testing {

bool sendAndLeave(const std::filesystem::path& socketPath, uid_t uid, int connections,
                  const std::string& frame, int frames, std::chrono::milliseconds limit) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The groups are dropped first and the gid set before the uid, since a process that gave up
    // root can change neither; any failure exits 1, which the parent reports as false.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < connections; ++i) {
      clients.push_back(std::make_unique<RawClient>(socketPath));
      if (!clients.back()->hello()) ::_exit(2);
    }
    // All at once, as the daemon takes them.
    const std::size_t total = frame.size() * static_cast<std::size_t>(frames);
    // Bytes sent per connection; with a 100-byte frame and 3 frames, total is 300.
    std::vector<std::size_t> sent(clients.size(), 0);
    for (;;) {
      std::vector<pollfd> waiting;
      for (std::size_t i = 0; i < clients.size(); ++i)
        if (sent[i] < total) waiting.push_back({clients[i]->nativeHandle(), POLLOUT, 0});
      if (waiting.empty()) break;
      // Waits without a bound here; the parent's `limit` bounds the child by killing it.
      if (::poll(waiting.data(), waiting.size(), -1) < 0 && errno != EINTR) ::_exit(3);
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (sent[i] == total) continue;
        // Offset inside the current copy: with a 100-byte frame and 250 bytes sent, `at` is 50, so
        // a send never runs past the end of a copy and sent[i] never passes total.
        const std::size_t at = sent[i] % frame.size();
        // MSG_DONTWAIT keeps one full socket from holding up the rest; MSG_NOSIGNAL turns a closed
        // peer into an error (exit 4) instead of SIGPIPE.
        const ssize_t n = ::send(clients[i]->nativeHandle(), frame.data() + at, frame.size() - at,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent[i] += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) ::_exit(4);
      }
    }
    // Leaves: the connections close with the process, their replies unread.
    ::_exit(0);
  }
  if (child < 0) return false;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  pollfd ended{pidfd, POLLIN, 0};
  // The pidfd becomes readable when the child ends; if pidfd_open failed, done is false and the
  // child is killed.
  const bool done = pidfd >= 0 && ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
  if (!done) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (pidfd >= 0) ::close(pidfd);
  return done && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Flood::Flood(const std::filesystem::path& socketPath, uid_t uid, int connections, std::string frame)
    : frame_(std::move(frame)) {
  // The daemon takes a connection's credentials when it connects: a child
  // of that uid connects, says hello and hands the connections over.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < connections; ++i) {
      clients.push_back(std::make_unique<RawClient>(socketPath));
      if (!clients.back()->hello()) ::_exit(2);
      // Each connection crosses with one zero byte; the child's own copies close when it exits,
      // leaving the parent's copy as the only one.
      if (sendWithRights(pair[1], std::string_view("\0", 1), clients.back()->nativeHandle()) != 1)
        ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  for (int i = 0; child > 0 && i < connections; ++i) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // One descriptor per message, in the order sent; the first failed or descriptor-less message
    // stops the loop. MSG_CMSG_CLOEXEC keeps the sockets out of later exec'd children.
    if (::recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) != 1) break;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) break;
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    sockets_.push_back(fd);
  }
  ::close(pair[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  // A short count is recorded as one ended connection, so waitReplies fails at once, and no
  // threads start.
  if (static_cast<int>(sockets_.size()) != connections) {
    ++ended_;
    return;
  }
  for (int fd : sockets_) {
    // The threads capture this, which is why Flood cannot be copied.
    threads_.emplace_back([this, fd] { read(fd); });
    threads_.emplace_back([this, fd] { write(fd); });
  }
}

Flood::~Flood() {
  // Set before the shutdown so readers woken by it do not count their connection as ended by the
  // daemon.
  stopping_ = true;
  resumeReading();
  // Wakes threads blocked in send or recv; they are joined before the close so none uses a
  // descriptor number the process may already reuse.
  for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : threads_) t.join();
  for (int fd : sockets_) ::close(fd);
}

// Sends whole frames back to back and checks stopping_ only between frames; a failed or zero send
// ends the thread.
void Flood::write(int fd) {
  while (!stopping_) {
    for (std::size_t sent = 0; sent < frame_.size();) {
      const ssize_t n = ::send(fd, frame_.data() + sent, frame_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
}

void Flood::read(int fd) {
  std::vector<char> buffer(1 << 16);
  std::string pending;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Pauses are noticed only between two recv calls; readersPaused_ tells pauseReading this
      // reader is parked.
      if (paused_) {
        ++readersPaused_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !paused_; });
        --readersPaused_;
      }
    }
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      // Zero or an error: the peer closed, or the destructor shut the socket down.
      if (!stopping_) ++ended_;
      // Counted as paused from here on: it reads nothing more.
      std::lock_guard lock(mutex_);
      // A finished reader stays counted as paused, so pauseReading never waits on it.
      ++readersPaused_;
      changed_.notify_all();
      return;
    }
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    // Each reply is a 4-byte big-endian length and a body: bytes 00 00 01 00 give 256, so the
    // reply is complete at 260 bytes.
    while (pending.size() >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(pending.data());
      const std::size_t length =
          (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
      if (pending.size() < 4 + length) break;
      std::size_t none = 0;
      // Only the first complete reply's size is stored; unreadReplies relies on all replies
      // sharing it.
      replyBytes_.compare_exchange_strong(none, 4 + length);
      pending.erase(0, 4 + length);
      ++replies_;
    }
  }
}

bool Flood::waitReplies(std::uint64_t replies, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (replies_ < replies) {
    if (ended_ > 0 || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void Flood::pauseReading() {
  // With no sockets the count is already met and this returns at once.
  std::unique_lock lock(mutex_);
  paused_ = true;
  // A reader notices between two reads: replies keep coming while the flood
  // is answered, and a connection that ended counts as paused.
  changed_.wait(lock, [&] { return readersPaused_ == static_cast<int>(sockets_.size()); });
}

void Flood::resumeReading() {
  std::lock_guard lock(mutex_);
  paused_ = false;
  changed_.notify_all();
}

std::uint64_t Flood::unreadReplies() const {
  const std::size_t size = replyBytes_;
  // Before any reply the size is unknown and nothing is counted.
  if (size == 0) return 0;
  std::uint64_t bytes = 0;
  for (int fd : sockets_) {
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) == 0) bytes += static_cast<std::uint64_t>(unread);
  }
  // Bytes queued on all sockets over one reply's size; 520 bytes of 260-byte replies give 2, and a
  // partial reply is dropped.
  return bytes / size;
}

}  // namespace harbrix::testing
