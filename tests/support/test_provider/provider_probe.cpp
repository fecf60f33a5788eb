#include "provider_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace harbrix::testing {

namespace {

// Exit status 0 of a program run without a shell, its output dropped.
bool succeeds(std::vector<std::string> args) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Read-only: a provider may open no file for writing, and what ip says
    // on a descriptor it cannot write to is lost all the same.
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) {
      ::dup2(devNull, 1);
      ::dup2(devNull, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

std::string ip() {
  for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "ip";
}

bool makeFileIn(const std::string& folder) {
  const std::string path = folder + "/made-by-" + std::to_string(::getpid());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Whether a socket of that kind opens.
bool opens(int domain, int type, int protocol) {
  const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

nlohmann::json runProbe(const nlohmann::json& targets) {
  nlohmann::json worked = nlohmann::json::object();
  if (!targets.is_object()) return worked;
  if (targets.contains("read")) {
    const int fd = ::open(targets["read"].get<std::string>().c_str(), O_RDONLY | O_CLOEXEC);
    char byte = 0;
    worked["read"] = fd >= 0 && ::read(fd, &byte, 1) >= 0;
    if (fd >= 0) ::close(fd);
  }
  if (targets.contains("append")) {
    const int fd =
        ::open(targets["append"].get<std::string>().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    worked["append"] = fd >= 0 && ::write(fd, "x", 1) == 1;
    if (fd >= 0) ::close(fd);
  }
  if (targets.contains("chmod"))
    worked["chmod"] = ::chmod(targets["chmod"].get<std::string>().c_str(), 0666) == 0;
  if (targets.contains("create"))
    worked["create"] = makeFileIn(targets["create"].get<std::string>());
  if (targets.contains("createIn"))
    worked["createIn"] = makeFileIn(targets["createIn"].get<std::string>());
  if (targets.contains("signal")) worked["signal"] = ::kill(targets["signal"].get<pid_t>(), 0) == 0;
  if (targets.value("ipRule", false)) {
    // A rule no one else uses, taken out again at once where it went in.
    const bool added = succeeds({ip(), "rule", "add", "priority", "31337", "table", "31337"});
    if (added) succeeds({ip(), "rule", "del", "priority", "31337"});
    worked["ipRule"] = added;
  }
  if (targets.value("ipRoute", false)) {
    // In a table no one else uses, taken out again at once.
    const bool added =
        succeeds({ip(), "route", "add", "blackhole", "192.0.2.0/24", "table", "31337"});
    if (added) succeeds({ip(), "route", "del", "blackhole", "192.0.2.0/24", "table", "31337"});
    worked["ipRoute"] = added;
  }
  if (targets.value("packetSocket", false))
    worked["packetSocket"] = opens(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (targets.value("rawSocket", false))
    worked["rawSocket"] = opens(AF_INET, SOCK_RAW, IPPROTO_UDP);
  return worked;
}

}  // namespace harbrix::testing
