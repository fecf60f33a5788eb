#include "platform/service/descriptor_disposer.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/descriptor_passing.h"

// Linux 6.16; older headers lack it. Socket options are numbered per
// architecture: 83 where the generic numbers hold (alpha and mips have their
// own list, which gives it 83 too), another number on parisc and sparc.
#ifndef SO_PASSRIGHTS
#if defined(__hppa__)
#define SO_PASSRIGHTS 0x4051
#elif defined(__sparc__)
#define SO_PASSRIGHTS 0x005c
#else
#define SO_PASSRIGHTS 83
#endif
#endif

namespace harbrix::platform {

namespace {

// The messages to the helper: a descriptor to take, and the word that
// netextd closed its own copy of what the helper took.
constexpr char kTake = 't';
constexpr char kClosed = 'c';
// What the helper may hold before it is told to close (one, as netextd sends).
constexpr int kHeld = 16;
// The helper's end of the socket pair, once every other descriptor is closed.
constexpr int kHelperSocket = 3;

// The helper: forked from a process with threads, so it makes only
// async-signal-safe calls. It keeps nothing of netextd's open but its socket,
// takes no signal but SIGKILL, dies with netextd, and ends when netextd closes
// its end. It closes what it took only once netextd has closed its copy:
// closing first, it would leave the last close to netextd.
[[noreturn]] void drain(int socket, pid_t parent) {
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  if (socket != kHelperSocket && ::dup2(socket, kHelperSocket) != kHelperSocket) ::_exit(1);
  ::syscall(SYS_close_range, kHelperSocket + 1, ~0u, 0);
  int held[kHeld];
  int holding = 0;
  for (;;) {
    char word = 0;
    iovec iov{&word, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(kHelperSocket, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    // Whatever it holds is closed by its exit.
    if (n <= 0) ::_exit(0);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        if (holding == kHeld) ::_exit(1);
        std::memcpy(&held[holding++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      }
    }
    if (word == kClosed) {
      while (holding > 0) ::close(held[--holding]);
    }
  }
}

}  // namespace

bool refusePassedDescriptors(int socket) {
  const int passRights = 0;
  if (::setsockopt(socket, SOL_SOCKET, SO_PASSRIGHTS, &passRights, sizeof passRights) != 0)
    return false;
  // Believed only when it reads back as set: otherwise no helper would be
  // started where the kernel takes descriptors after all.
  int value = -1;
  socklen_t length = sizeof value;
  return ::getsockopt(socket, SOL_SOCKET, SO_PASSRIGHTS, &value, &length) == 0 &&
         length == sizeof value && value == 0;
}

struct DescriptorDisposer::Helper {
  UniqueFd socket;  // netextd's end
  UniqueFd pidfd;   // the helper's; signals through it reach no other process
  // Descriptors no helper took yet: held, never closed here.
  std::deque<UniqueFd> waiting;

  ~Helper() {
    // Left open for the process's exit rather than closed in it.
    for (auto& fd : waiting) fd.release();
  }

  bool spawn() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    // The default send buffer holds a few hundred messages: a helper that
    // falls that far behind is taken for stuck.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) drain(theirs.get(), parent);
    // From here the helper holds the only reference to its end: whatever its
    // queue holds is never released in this process.
    theirs.reset();
    if (pid < 0) return false;
    UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!handle) {
      ::kill(pid, SIGKILL);  // not reaped yet, so the pid is still the helper's
      return false;
    }
    socket = std::move(ours);
    pidfd = std::move(handle);
    return true;
  }

  // The service reaps it once it ended.
  void abandon() {
    if (pidfd) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    pidfd.reset();
    socket.reset();
  }

  // `fd` with kTake, or none with kClosed.
  bool send(char word, int fd = -1) {
    iovec iov{&word, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    OneDescriptor control;
    if (fd >= 0) attachDescriptor(msg, control, fd);
    for (;;) {
      if (::sendmsg(socket.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) return true;
      if (errno != EINTR) return false;
    }
  }

  // Hands on what waits, oldest first; a helper that takes nothing more (its
  // queue full, or gone) is replaced once per call.
  void flush() {
    bool replaced = false;
    while (!waiting.empty()) {
      if (!socket && !spawn()) return;
      if (send(kTake, waiting.front().get())) {
        // The message or the helper holds the file now, and the helper
        // closes it only when told that this close is done: it is not the last.
        waiting.pop_front();
        // Untold, a helper holds it until it ends, which closes it.
        if (send(kClosed)) continue;
      }
      abandon();
      if (replaced) return;
      replaced = true;
    }
  }

  void dispose(UniqueFd fd) {
    if (!fd) return;
    waiting.push_back(std::move(fd));
    flush();
  }
};

DescriptorDisposer::DescriptorDisposer() : helper_(std::make_shared<Helper>()) {}

bool DescriptorDisposer::start() {
  return helper_->socket || helper_->spawn();
}

void DescriptorDisposer::dispose(UniqueFd fd) {
  helper_->dispose(std::move(fd));
}

std::function<void(UniqueFd)> DescriptorDisposer::disposer() const {
  return [helper = helper_](UniqueFd fd) { helper->dispose(std::move(fd)); };
}

}  // namespace harbrix::platform
