#include "platform/service/descriptor_disposer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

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

// The messages to the helper: descriptors to take, and the word that netextd
// closed its own copies of what the helper took.
constexpr char kTake = 't';
constexpr char kClosed = 'c';
// The most descriptors one message carries (the kernel's SCM_MAX_FD), and so
// what the helper may hold before it is told to close.
constexpr std::size_t kBatch = 253;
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
  int held[kBatch];
  std::size_t holding = 0;
  for (;;) {
    char word = 0;
    iovec iov{&word, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kBatch)];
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
        if (holding == kBatch) ::_exit(1);
        std::memcpy(&held[holding++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      }
    }
    if (word == kClosed) {
      while (holding > 0) ::close(held[--holding]);
    }
  }
}

// Whether the queue of socket `fd`, shut down for reading, holds no passed
// descriptor, as the kernel counts them for a Unix socket (Linux 5.6 on).
// False where it cannot tell.
bool holdsNoDescriptor(int fd) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  const UniqueFd info(::open(path, O_RDONLY | O_CLOEXEC));
  char text[512];
  const ssize_t n = info ? ::read(info.get(), text, sizeof text - 1) : -1;
  if (n <= 0) return false;
  text[n] = '\0';
  const char* count = std::strstr(text, "\nscm_fds:");
  if (!count) return false;
  char* end = nullptr;
  const unsigned long held = std::strtoul(count + std::strlen("\nscm_fds:"), &end, 10);
  return end != count + std::strlen("\nscm_fds:") && held == 0;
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
  // Those replaced that may not have ended yet: killed, but a close can wait
  // where no signal reaches it.
  std::vector<UniqueFd> replaced;
  // Descriptors no helper took yet: held, never closed here.
  std::deque<UniqueFd> waiting;

  ~Helper() {
    // netextd ends: one helper beyond the bound takes what waits, so that
    // its exit makes none of these last closes.
    flush(true);
    // What no helper took is left open for the exit rather than closed here.
    for (auto& fd : waiting) fd.release();
  }

  // Whether another helper may start now.
  bool mayStart() {
    std::erase_if(replaced, [](const UniqueFd& handle) {
      pollfd ended{handle.get(), POLLIN, 0};
      return ::poll(&ended, 1, 0) == 1;
    });
    return replaced.size() + (socket ? 1 : 0) < kMaxHelpers;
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
    if (pidfd) {
      ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
      replaced.push_back(std::move(pidfd));
    }
    socket.reset();
  }

  // kTake with the first `count` of what waits, or kClosed with none.
  bool send(char word, std::size_t count = 0) {
    iovec iov{&word, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    int fds[kBatch];
    for (std::size_t i = 0; i < count; ++i) fds[i] = waiting[i].get();
    DescriptorRoom<kBatch> control;
    if (count > 0) attachDescriptors(msg, control, fds, count);
    for (;;) {
      if (::sendmsg(socket.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) return true;
      if (errno != EINTR) return false;
    }
  }

  // Hands on what waits, oldest first; a helper that takes nothing more (its
  // queue full, or gone) is replaced once per call, while the bound allows
  // (or `beyondBound`).
  void flush(bool beyondBound = false) {
    bool replacedOnce = false;
    while (!waiting.empty()) {
      if (!socket && ((!beyondBound && !mayStart()) || !spawn())) return;
      const std::size_t count = std::min(waiting.size(), kBatch);
      if (send(kTake, count)) {
        // The message or the helper holds the files now, and the helper
        // closes them only when told that these closes are done: they are
        // not the last.
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count));
        // Untold, a helper holds them until it ends, which closes them.
        if (send(kClosed)) continue;
      }
      // Any other failure (out of memory, or too many descriptors in flight)
      // is no fault of the helper's: they wait for the next call.
      if (errno != EAGAIN && errno != EPIPE && errno != ECONNRESET && errno != ECONNREFUSED) return;
      abandon();
      if (replacedOnce) return;
      replacedOnce = true;
    }
  }

  void dispose(UniqueFd fd) {
    // Nothing to release in its queue, and nothing can come: its close here
    // waits for nothing.
    if (!fd || holdsNoDescriptor(fd.get())) return;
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

void DescriptorDisposer::resume() {
  helper_->flush();
}

std::function<void(UniqueFd)> DescriptorDisposer::disposer() const {
  return [helper = helper_](UniqueFd fd) { helper->dispose(std::move(fd)); };
}

}  // namespace harbrix::platform
