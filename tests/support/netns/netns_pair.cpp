/*
 * Runs commands and background processes for namespace tests. prepare() builds argv and envp
 * arrays before fork. spawnIn() forks a child into its own process group and namespace.
 * runCommand() waits for that child while collecting its output through a pipe. NetnsPair creates
 * two uniquely named namespaces joined by a veth pair and tracks processes from start(), whose
 * output goes to files in a temporary directory. cleanUp() removes all of it, and it also runs
 * when a setup step in the constructor fails.
 */
#include "netns_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace harbrix::netns {
namespace {

std::atomic<unsigned> nameCounter{0};

// Gives a shell-style code: a normal exit gives its status, and a signal gives 128 plus its
// number, so SIGKILL (9) gives 137. Any other status gives -1.
int statusToExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Owns one descriptor and closes it on reset() or destruction; -1 means none.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Everything the child needs is prepared before fork: after fork only
// async-signal-safe calls are made, because the test process has threads.
struct Spawn {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// A command without a slash is resolved through findInPath(). extraEnv entries come after the
// inherited environment. argv and envp point into args and env, so those strings must not change
// afterwards.
Spawn prepare(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  if (argv.empty()) throw std::invalid_argument("empty command");
  Spawn s;
  s.args = argv;
  if (argv[0].find('/') != std::string::npos) {
    s.path = argv[0];
  } else if (auto found = findInPath(argv[0])) {
    s.path = *found;
  } else {
    throw std::runtime_error("command not found: " + argv[0]);
  }
  for (char** e = environ; e && *e; ++e) s.env.emplace_back(*e);
  for (const auto& e : extraEnv) s.env.push_back(e);
  for (auto& a : s.args) s.argv.push_back(a.data());
  s.argv.push_back(nullptr);
  for (auto& e : s.env) s.envp.push_back(e.data());
  s.envp.push_back(nullptr);
  return s;
}

// Forks a child in its own process group that enters `netns` and execs.
// Its stdin is `inFd` (or /dev/null), stdout and stderr go to `outFd`.
pid_t spawnIn(const std::string& netns, Spawn& s, int outFd, int inFd = -1) {
  Fd nsFd;
  if (!netns.empty()) {
    nsFd.fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd.fd < 0)
      throw std::runtime_error("cannot open namespace " + netns + ": " + std::strerror(errno));
  }
  // Standard input is a close-on-exec duplicate of inFd numbered 3 or higher, or /dev/null. The
  // child's dup2 onto descriptor 0 clears close-on-exec for that copy only.
  Fd devNull(inFd >= 0 ? ::fcntl(inFd, F_DUPFD_CLOEXEC, 3)
                       : ::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    // Children must not outlive a test process that crashed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before PR_SET_PDEATHSIG took effect, the child has been reparented, so it
    // quits instead of running unwatched.
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    // The signal mask inherited from the forking thread is cleared, so the command starts with no
    // blocked signals.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Each failing step exits with its own code, which the caller sees through statusToExitCode.
    if (nsFd.fd >= 0 && ::setns(nsFd.fd, CLONE_NEWNET) != 0) ::_exit(126);
    if (::dup2(devNull.fd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(outFd, 2) < 0) ::_exit(125);
    ::execve(s.path.c_str(), s.argv.data(), s.envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from the parent, so a kill of the group never races the child
  return pid;
}

}  // namespace

bool root() {
  return ::geteuid() == 0;
}

std::optional<std::string> findInPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  // Falls back to a fixed list when PATH is unset. The sbin directories are appended either way,
  // so they may be searched twice.
  std::string dirs = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  // Root's tools live in sbin, which a test runner's PATH may lack.
  dirs += ":/usr/sbin:/sbin";
  std::stringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + tool;
    // The first executable match in directory order wins.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> netnsSkipReason(const std::vector<std::string>& tools) {
  if (!root()) return "needs root (network namespaces and TUN devices)";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is missing";
  if (!findInPath("ip")) return "ip (iproute2) is missing";
  for (const auto& tool : tools) {
    if (!findInPath(tool)) return tool + " is missing";
  }
  return std::nullopt;
}

// Builds the prefix (at most 6 characters), then the pid, then a base-36 counter shared by the
// process. For example, prefix hxabcl, pid 4321 and counter 37 give hxabcl432111. Longer results
// keep their last 15 characters, the Linux limit for interface names, so the pid and counter
// survive.
std::string uniqueName(const std::string& prefix) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  unsigned n = nameCounter++;
  std::string counter;
  do {
    counter.insert(counter.begin(), digits[n % 36]);
    n /= 36;
  } while (n != 0);
  std::string name = prefix.substr(0, 6) + std::to_string(::getpid()) + counter;
  if (name.size() > 15) name = name.substr(name.size() - 15);
  return name;
}

BackgroundProcess::BackgroundProcess(pid_t pid, std::string outputPath)
    : pid_(pid), outputPath_(std::move(outputPath)) {}

BackgroundProcess::~BackgroundProcess() {
  stop(std::chrono::milliseconds(2000));
}

// Reaps the child without blocking and caches its code in status_. Once it is reaped, its group is
// killed to end any descendants. A waitpid error also reports not running but leaves status_
// empty.
bool BackgroundProcess::running() {
  if (status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = statusToExitCode(status);
    ::kill(-pid_, SIGKILL);  // leftovers of its group
    return false;
  }
  return r == 0;
}

// Polls running() every 10 ms until the child is reaped or the timeout passes.
std::optional<int> BackgroundProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

// SIGTERM goes to the whole group first. If the child is not reaped within grace, SIGKILL and a
// blocking waitpid reap it. The result is -1 when no code was recorded.
int BackgroundProcess::stop(std::chrono::milliseconds grace) {
  if (running()) {
    ::kill(-pid_, SIGTERM);
    if (!waitExit(grace)) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = statusToExitCode(status);
    }
  }
  return status_.value_or(-1);
}

std::string BackgroundProcess::output() const {
  std::ifstream in(outputPath_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

NetnsPair::NetnsPair(const std::string& tag) {
  // The tag is cut to 3 characters, and l or r marks the side.
  left_ = uniqueName("hx" + tag.substr(0, 3) + "l");
  right_ = uniqueName("hx" + tag.substr(0, 3) + "r");
  leftVeth_ = uniqueName("vl");
  rightVeth_ = uniqueName("vr");
  char dir[] = "/tmp/harbrix-netns-XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  tempDir_ = dir;

  // A failed setup step removes what was already created, then throws with the command and its
  // output.
  auto must = [this](const std::string& ns, const std::vector<std::string>& argv) {
    auto r = run(ns, argv);
    if (r.exitCode != 0) {
      std::string command;
      for (const auto& a : argv) command += a + " ";
      cleanUp();
      throw std::runtime_error("setting up namespaces failed: " + command + ": " + r.output);
    }
  };
  must("", {"ip", "netns", "add", left_});
  must("", {"ip", "netns", "add", right_});
  // One command creates the veth pair with one end already in each namespace.
  must("", {"ip", "link", "add", leftVeth_, "netns", left_, "type", "veth", "peer", "name",
            rightVeth_, "netns", right_});
  must(left_, {"ip", "addr", "add", std::string(leftAddress) + "/24", "dev", leftVeth_});
  must(right_, {"ip", "addr", "add", std::string(rightAddress) + "/24", "dev", rightVeth_});
  for (const auto& [ns, veth] : {std::pair{left_, leftVeth_}, std::pair{right_, rightVeth_}}) {
    must(ns, {"ip", "link", "set", "lo", "up"});
    must(ns, {"ip", "link", "set", veth, "up"});
  }
}

NetnsPair::~NetnsPair() {
  cleanUp();
}

void NetnsPair::cleanUp() noexcept {
  // Background processes stop in reverse start order, before their namespaces are deleted.
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it)
    (*it)->stop(std::chrono::milliseconds(2000));
  processes_.clear();
  try {
    for (const auto& ns : {left_, right_}) {
      if (!ns.empty() && std::filesystem::exists("/var/run/netns/" + ns))
        run("", {"ip", "netns", "del", ns});
    }
    if (!tempDir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(tempDir_, ignored);
    }
  } catch (...) {
    // Nothing more can be done in a destructor.
  }
  // Names are cleared, so a repeated call finds nothing more to delete.
  tempDir_.clear();
  left_.clear();
  right_.clear();
}

CommandResult NetnsPair::run(const std::string& netns, const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeout,
                             const std::vector<std::string>& extraEnv) const {
  return runCommand(netns, argv, nullptr, timeout, extraEnv);
}

CommandResult NetnsPair::runWithInput(const std::string& netns,
                                      const std::vector<std::string>& argv,
                                      const std::string& input,
                                      std::chrono::milliseconds timeout) const {
  return runCommand(netns, argv, &input, timeout, {});
}

CommandResult NetnsPair::runCommand(const std::string& netns, const std::vector<std::string>& argv,
                                    const std::string* input, std::chrono::milliseconds timeout,
                                    const std::vector<std::string>& extraEnv) const {
  CommandResult result;
  Spawn s;
  // Preparation errors end up in output instead of being thrown.
  try {
    s = prepare(argv, extraEnv);
  } catch (const std::exception& e) {
    result.output = e.what();
    return result;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.output = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  Fd inputRead;
  Fd inputWrite;
  if (input) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      result.output = std::string("pipe: ") + std::strerror(errno);
      return result;
    }
    inputRead.fd = in[0];
    inputWrite.fd = in[1];
  }
  pid_t pid;
  try {
    pid = spawnIn(netns, s, writeEnd.fd, inputRead.fd);
  } catch (const std::exception& e) {
    result.output = e.what();
    return result;
  }
  // The parent's copies of the child's ends are closed, so closing inputWrite gives the child end
  // of input. End of file on readEnd then needs only the child's side to close.
  writeEnd.reset();
  inputRead.reset();
  if (input) {
    // Small inputs fit the pipe: written whole, then end of file.
    std::string_view rest = *input;
    while (!rest.empty()) {
      ssize_t n = ::write(inputWrite.fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    inputWrite.reset();
  }
  ::fcntl(readEnd.fd, F_SETFL, ::fcntl(readEnd.fd, F_GETFL) | O_NONBLOCK);

  // A command that daemonises leaves a grandchild that may hold the pipe:
  // the command is done when the child exits, not when the pipe closes.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto drain = [&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
        continue;
      }
      // -1 (the pipe is empty for now) gives false.
      return n == 0;  // true on end of file
    }
  };
  int status = 0;
  bool eof = false;
  for (;;) {
    // Each round checks for exit first, then waits up to 20 ms for output and reads it. After end
    // of file, it only sleeps 5 ms between checks.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (!eof) {
      pollfd p{readEnd.fd, POLLIN, 0};
      ::poll(&p, 1, 20);
      eof = drain();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Output written just before exit is collected once more after reaping.
  if (!eof) drain();
  result.exitCode = statusToExitCode(status);
  return result;
}

BackgroundProcess& NetnsPair::start(const std::string& netns, const std::vector<std::string>& argv,
                                    const std::vector<std::string>& extraEnv) {
  Spawn s = prepare(argv, extraEnv);
  // Each process gets its own output file in the temporary directory, numbered by startedCount_.
  // The parent's descriptor closes on return, and the child keeps its copies.
  std::string path = tempDir_ + "/process-" + std::to_string(startedCount_++) + ".out";
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  pid_t pid = spawnIn(netns, s, out.fd);
  processes_.push_back(std::make_unique<BackgroundProcess>(pid, path));
  // The reference stays valid while processes_ holds the unique_ptr, that is, until cleanUp()
  // clears it.
  return *processes_.back();
}

// Writes content whole, retrying after EINTR and partial writes, and returns the path for use in
// commands.
std::string NetnsPair::writeFile(const std::string& name, const std::string& content) const {
  std::string path = tempDir_ + "/" + name;
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(out.fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return path;
}

}  // namespace harbrix::netns
