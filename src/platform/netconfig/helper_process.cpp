// Helper programs run without a shell, their output discarded, their run
// bounded in time and their status reaped by the caller alone.

#include "platform/netconfig/helper_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "shared/unique_fd.h"

namespace harbrix::platform::netconfig {

namespace {

struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  int devNull;
  sigset_t mask;  // the caller's, restored before exec
};

// The middle process of runHelper(), in a copy of the caller's memory and
// sharing its descriptor table, so it closes nothing: only async-signal-safe
// calls (the caller may have threads). It never execs, so
// it keeps exit signal 0; it runs the helper as its own child and exits
// with the helper's status (128 + signal when killed).
int monitorMain(void* argument) {
  const auto* setup = static_cast<const ChildSetup*>(argument);
  // One process group with the helper, so a timeout kills both.
  ::setpgid(0, 0);
  // Handlers of the caller mean nothing here; ignored signals stay ignored,
  // except SIGCHLD, without which the helper's status would be lost.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 &&
        (current.sa_handler != SIG_IGN || signal == SIGCHLD)) {
      ::sigaction(signal, &defaults, nullptr);
    }
  }
  ::sigprocmask(SIG_SETMASK, &setup->mask, nullptr);
  // A plain fork by system call rather than vfork(): the C library's and a
  // sanitizer's wrappers keep per-thread records that this clone()d process
  // does not have (a sanitizer build crashed in its vfork wrapper).
  const pid_t helper =
      static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0));
  if (helper == 0) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      if (::dup2(setup->devNull, fd) < 0) ::_exit(127);
    }
    ::execve(setup->program, setup->argv, setup->envp);
    ::_exit(127);
  }
  if (helper < 0) ::_exit(127);
  int status = 0;
  while (::waitpid(helper, &status, 0) < 0) {
    if (errno != EINTR) ::_exit(127);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace

bool runHelper(const char* program, const std::vector<std::string>& arguments,
               std::chrono::steady_clock::time_point deadline, NetconfigError* error) {
  const char* base = std::strrchr(program, '/');
  std::string commandName = (base ? base + 1 : program);
  if (!arguments.empty()) commandName += " " + arguments.front();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(base ? base + 1 : program));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                  const_cast<char*>("LC_ALL=C"), nullptr};

  // Above the standard streams, so the helper's dup2() always makes a copy
  // that survives exec.
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull && devNull.get() <= STDERR_FILENO) {
    devNull.reset(::fcntl(devNull.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  }
  if (!devNull) {
    *error = errnoError(-errno, "cannot run " + commandName + ": /dev/null");
    return false;
  }
  ChildSetup setup{program, argv.data(), envp, devNull.get(), {}};
  // The helper runs under a middle process created with exit signal 0: such
  // a "clone" child is seen only by __WCLONE waits, so a waitpid(-1)
  // elsewhere in the process (netextd reaps its providers that way on
  // another thread) cannot take the status from us. (The helper itself
  // could not be one: exec gives every process exit signal SIGCHLD.)
  // Signals stay blocked until the middle process has reset its handlers.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &setup.mask);
  // Only the pages the middle process touches are ever written (and those in
  // its own copy of our memory); a sanitizer's interceptors need far more than
  // the few KiB a plain build uses, so the size is generous and untouched.
  constexpr std::size_t kStackSize = 1024 * 1024;
  const std::unique_ptr<char[]> stack(new char[kStackSize]);
  // The middle process shares our descriptor table rather than copying it:
  // a copy would hold every descriptor of ours for as long as the helper
  // runs, and the last close of one of them (a client's socket that netextd
  // and its closing helper have let go meanwhile) would then be made in it,
  // however long that takes, with this thread waiting for it. So it must
  // not close anything itself, and /dev/null stays open here until it ended.
  const pid_t pid = ::clone(monitorMain, stack.get() + kStackSize, CLONE_FILES, &setup);
  const int cloneErrno = errno;
  ::pthread_sigmask(SIG_SETMASK, &setup.mask, nullptr);
  if (pid < 0) {
    *error = errnoError(-cloneErrno, "cannot run " + commandName);
    return false;
  }
  auto killBoth = [pid] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case it has not made its group yet
  };
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG | __WCLONE);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      const int waitErrno = errno;
      killBoth();
      *error = errnoError(-waitErrno, "cannot wait for " + commandName);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      killBoth();
      while (::waitpid(pid, &status, __WCLONE) < 0 && errno == EINTR) {
      }
      *error = {-ETIMEDOUT, commandName + " did not finish in time"};
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = {-EIO,
              commandName + " failed (status " +
                  std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
                  ")"};
    return false;
  }
  return true;
}

}  // namespace harbrix::platform::netconfig
