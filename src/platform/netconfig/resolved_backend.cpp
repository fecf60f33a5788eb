// The systemd-resolved backend: per-link DNS servers and domains through
// resolvectl, run with an argv of validated values (no shell), its output
// discarded and its run bounded in time.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/netconfig/resolved_backend.h"

namespace harbrix::platform {

namespace {

constexpr const char* kResolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";
constexpr const char* kResolvectlPaths[] = {"/usr/bin/resolvectl", "/bin/resolvectl"};
constexpr std::chrono::milliseconds kHelperTimeout{1500};

const char* resolvectlPath() {
  for (const char* path : kResolvectlPaths) {
    if (::access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

bool sameFile(const char* a, const char* b) {
  struct stat first {}, second {};
  return ::stat(a, &first) == 0 && ::stat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Runs resolvectl with `arguments`; true when it exits with status 0 within
// kHelperTimeout and before `deadline`.
bool runResolvectl(const std::vector<std::string>& arguments, std::string* error,
                   std::chrono::steady_clock::time_point deadline =
                       std::chrono::steady_clock::time_point::max()) {
  const char* program = resolvectlPath();
  std::string commandName = "resolvectl " + (arguments.empty() ? "" : arguments.front());
  if (!program) {
    *error = "resolvectl is not installed";
    return false;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("resolvectl"));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                  const_cast<char*>("LC_ALL=C"), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    *error = "cannot run " + commandName + ": " + std::strerror(spawned);
    return false;
  }
  deadline = std::min(deadline, std::chrono::steady_clock::now() + kHelperTimeout);
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      *error = "cannot wait for " + commandName + ": " + std::strerror(errno);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      *error = commandName + " did not finish in time";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = commandName + " failed (status " +
             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
    return false;
  }
  return true;
}

class ResolvedConfigurator final : public DnsConfigurator {
 public:
  ~ResolvedConfigurator() override { restore(); }

  bool apply(const DnsSettings& settings, std::string* error) override {
    restore();
    interfaceName_ = settings.interfaceName;
    applied_ = true;
    for (const auto& arguments : resolvectlArguments(settings)) {
      if (!runResolvectl(arguments, error, settings.deadline)) {
        restore();
        return false;
      }
    }
    return true;
  }

  void restore() override {
    if (!applied_) return;
    applied_ = false;
    std::string ignored;
    runResolvectl({"revert", interfaceName_}, &ignored);
  }

 private:
  std::string interfaceName_;
  bool applied_ = false;
};

}  // namespace

std::vector<std::vector<std::string>> resolvectlArguments(const DnsSettings& settings) {
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> dns = {"dns", settings.interfaceName};
  for (const IpAddress& server : settings.servers) dns.push_back(server.text());
  commands.push_back(std::move(dns));
  std::vector<std::string> domains = {"domain", settings.interfaceName};
  if (settings.fullTunnel) domains.push_back("~.");
  for (const std::string& domain : settings.searchDomains) domains.push_back(domain);
  if (domains.size() > 2) commands.push_back(std::move(domains));
  return commands;
}

std::unique_ptr<DnsConfigurator> makeResolvedConfigurator() {
  return std::make_unique<ResolvedConfigurator>();
}

bool systemdResolvedAvailable() {
  struct stat info {};
  return ::stat(kResolvedSocket, &info) == 0 && S_ISSOCK(info.st_mode) && resolvectlPath() &&
         sameFile("/proc/self/ns/net", "/proc/1/ns/net");
}

}  // namespace harbrix::platform
