#include "platform/service/provider_process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/landlock.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/service/descriptor_disposer.h"

namespace harbrix::platform {

namespace {

using CapabilitySet = std::uint64_t;

constexpr CapabilitySet capability(int cap) {
  return CapabilitySet{1} << cap;
}

struct Capabilities {
  CapabilitySet effective = 0;
  CapabilitySet permitted = 0;
  CapabilitySet inheritable = 0;
};

// The raw calls rather than libcap: they run between fork and exec, where
// nothing may allocate.
bool readCapabilities(Capabilities* out) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  out->effective = data[0].effective | (CapabilitySet{data[1].effective} << 32);
  out->permitted = data[0].permitted | (CapabilitySet{data[1].permitted} << 32);
  out->inheritable = data[0].inheritable | (CapabilitySet{data[1].inheritable} << 32);
  return true;
}

bool writeCapabilities(const Capabilities& caps) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = static_cast<std::uint32_t>(caps.effective);
  data[1].effective = static_cast<std::uint32_t>(caps.effective >> 32);
  data[0].permitted = static_cast<std::uint32_t>(caps.permitted);
  data[1].permitted = static_cast<std::uint32_t>(caps.permitted >> 32);
  data[0].inheritable = static_cast<std::uint32_t>(caps.inheritable);
  data[1].inheritable = static_cast<std::uint32_t>(caps.inheritable >> 32);
  return ::syscall(SYS_capset, &header, data) == 0;
}

// No file may be written, made, removed or renamed by the provider, also
// where its uid could (/tmp, /dev/shm): it needs none. Descriptors it holds
// already (the control socket, /dev/null, the TUN device later) keep their
// rights. Without Landlock in the kernel the account's rights are the bound.
bool forbidFileWrites() {
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  // Absent from the kernel, turned off, or refused by a system-call filter.
  if (abi < 1) return errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM;
  landlock_ruleset_attr rules{};
  rules.handled_access_fs = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                            LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                            LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                            LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                            LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rules.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
  constexpr std::uint64_t kTruncate = 1ULL << 14;  // LANDLOCK_ACCESS_FS_TRUNCATE, ABI 3
  if (abi >= 3) rules.handled_access_fs |= kTruncate;
  const long ruleset = ::syscall(SYS_landlock_create_ruleset, &rules, sizeof rules, 0);
  if (ruleset < 0) return false;
  const bool restricted = ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  ::close(static_cast<int>(ruleset));
  return restricted;
}

}  // namespace

std::optional<ProviderAccount> findProviderAccount(const std::string& name, std::string* problem) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr) {
    *problem = "the account " + name +
               " that providers run as does not exist (systemd-sysusers harbrix.conf makes it); "
               "no provider is started";
    return std::nullopt;
  }
  constexpr uid_t kNobody = 65534;
  if (found->pw_uid == 0 || found->pw_gid == 0 || found->pw_uid == kNobody ||
      found->pw_gid == kNobody) {
    *problem = "the account " + name +
               " that providers run as is root's or nobody's, not one of its own; no provider "
               "is started";
    return std::nullopt;
  }
  return ProviderAccount{found->pw_uid, found->pw_gid};
}

std::optional<ProviderProcess> spawnProvider(int executableFd, const ProviderAccount& account,
                                             bool kernelRefusal) {
  // Never root's: an account left unset must not mean root.
  if (account.uid == 0 || account.gid == 0) {
    errno = EPERM;
    return std::nullopt;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  // The provider runs as an account of its own: like any client, it must not
  // be able to make netextd wait in the last close of a descriptor it sent.
  const bool refusing = kernelRefusal && refusePassedDescriptors(ours.get());
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return std::nullopt;
  UniqueFd nullFd(devNull);
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd errorsRead(errorPipe[0]);
  UniqueFd errorsWrite(errorPipe[1]);
  Capabilities own;
  if (!readCapabilities(&own)) return std::nullopt;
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
    const int errors = ::fcntl(errorsWrite.get(), F_DUPFD_CLOEXEC, 10);
    if (control < 0 || exe < 0 || errors < 0) ::_exit(127);
    if (::dup2(nullFd.get(), 0) < 0 || ::dup2(nullFd.get(), 1) < 0 || ::dup2(errors, 2) < 0 ||
        ::dup2(control, 3) < 0)
      ::_exit(127);
    ::close_range(4, ~0U, CLOSE_RANGE_CLOEXEC);
    if (::chdir("/") != 0) ::_exit(127);

    // The provider gets its TUN descriptor ready-made and asks netextd for
    // every change of the network; its sockets pass a full tunnel by their
    // owner, its account. It keeps binding the listen port its configuration
    // names, which it alone reads: it gives that up when the port is not low.
    const CapabilitySet kept = own.permitted & capability(CAP_NET_BIND_SERVICE);
    // Nothing it runs can come to hold more, whatever the file it executes.
    for (int cap = 0; cap < 64; ++cap) {
      if ((kept & capability(cap)) != 0 || ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) != 1) continue;
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) ::_exit(127);
    }
    // Its own uid and gid, no other group: root's files, root's processes
    // and the permitted group's are beyond it. The capabilities it keeps
    // survive the change of uid, and exec only as ambient ones.
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresgid(account.gid, account.gid, account.gid) != 0 ||
        ::setresuid(account.uid, account.uid, account.uid) != 0 ||
        !writeCapabilities({kept, kept, kept}))
      ::_exit(127);
    for (int cap = 0; cap < 64; ++cap) {
      if ((kept & capability(cap)) != 0 &&
          ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0)
        ::_exit(127);
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !forbidFileWrites()) ::_exit(127);
    ::fexecve(exe, argv, envp);
    ::_exit(127);
  }
  ProviderProcess process;
  process.pid = pid;
  process.control = std::move(ours);
  process.errors = std::move(errorsRead);
  process.refusesDescriptors = refusing;
  return process;
}

void killProvider(pid_t pid) {
  if (pid > 0) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

}  // namespace harbrix::platform
