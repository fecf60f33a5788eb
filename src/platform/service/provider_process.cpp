#include "platform/service/provider_process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace harbrix::platform {

std::optional<ProviderProcess> spawnProvider(int executableFd) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return std::nullopt;
  UniqueFd nullFd(devNull);
  // Prepared before fork: the child may only make async-signal-safe calls.
  static char name[] = "harbrix-provider";
  static char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* argv[] = {name, nullptr};
  char* envp[5] = {path, nullptr};
#ifdef __SANITIZE_ADDRESS__
  // A sanitizer build hands its options on, so that the provider reports as
  // the daemon does (and with the same suppressions).
  std::size_t count = 1;
  for (const char* variable : {"ASAN_OPTIONS=", "LSAN_OPTIONS=", "UBSAN_OPTIONS="}) {
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, variable, std::strlen(variable)) == 0) {
        envp[count++] = *e;
        break;
      }
    }
  }
#endif

  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int s : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &defaults, nullptr);
    // Move the socket and the executable above 3 first so that the dup2s
    // below cannot clobber them.
    const int control = ::fcntl(theirs.get(), F_DUPFD, 10);
    const int exe = ::fcntl(executableFd, F_DUPFD_CLOEXEC, 10);
    if (control < 0 || exe < 0) ::_exit(127);
    if (::dup2(nullFd.get(), 0) < 0 || ::dup2(nullFd.get(), 1) < 0 || ::dup2(control, 3) < 0)
      ::_exit(127);
    ::close_range(4, ~0U, CLOSE_RANGE_CLOEXEC);
    // The provider gets its TUN descriptor ready-made; of root's powers it
    // keeps only marking its sockets (CAP_NET_ADMIN). Root's capabilities on
    // exec are the bounding set, so emptying that of the rest leaves it this
    // one, and nothing it runs can gain more.
    for (int cap = 0; cap < 64; ++cap) {
      if (cap != CAP_NET_ADMIN && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
        ::_exit(127);
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(127);
    ::fexecve(exe, argv, envp);
    ::_exit(127);
  }
  ProviderProcess process;
  process.pid = pid;
  process.control = std::move(ours);
  return process;
}

void killProvider(pid_t pid) {
  if (pid > 0) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

}  // namespace harbrix::platform
