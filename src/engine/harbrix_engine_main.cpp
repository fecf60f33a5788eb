// harbrix-engine [-f] IFNAME
//
// A userspace WireGuard daemon with the obfuscation keys, over the engine
// library: creates the TUN interface IFNAME in the current network
// namespace, serves /var/run/wireguard/IFNAME.sock for `wg` and any other
// controller, and runs until SIGTERM or SIGINT. Without -f it detaches once
// the interface and the socket exist (the parent's exit status says whether
// that worked); with -f it stays in the foreground. Prints nothing in normal
// operation and never anything secret; failures go to stderr.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "engine/device.h"
#include "engine/linux_bind.h"
#include "engine/linux_tun.h"
#include "engine/uapi_socket.h"
#include "shared/unique_fd.h"

namespace {

using harbrix::UniqueFd;
using harbrix::engine::Device;
using harbrix::engine::LinuxBind;
using harbrix::engine::LinuxTun;
using harbrix::engine::UapiSocket;

constexpr const char* kUsage = "Usage: harbrix-engine [-f] IFNAME\n";

constexpr const char* kHelp =
    "Usage: harbrix-engine [-f] IFNAME\n"
    "Runs Harbrix's tunnel engine (WireGuard with the obfuscation parameters) as a\n"
    "userspace daemon on a new TUN interface IFNAME in the current network namespace.\n"
    "\n"
    "  -f, --foreground  stay in the foreground, errors on stderr; without -f the\n"
    "                    engine detaches once the interface and its control socket\n"
    "                    exist, and the exit status says whether that worked\n"
    "  -h, --help        show this text\n"
    "\n"
    "The control socket is /var/run/wireguard/IFNAME.sock: `wg show IFNAME` and\n"
    "`wg set IFNAME ...` (or any controller speaking WireGuard's userspace\n"
    "configuration protocol, which also carries the obfuscation keys) configure\n"
    "the interface through it. The interface starts with no key and no peer.\n"
    "SIGTERM or SIGINT stops the engine and removes the interface.\n"
    "\n"
    "Needs root (CAP_NET_ADMIN) to create the interface and the socket.\n";

// A usage error: names the wrong argument, then the usage line.
int usageError(const std::string& what) {
  std::fprintf(stderr, "harbrix-engine: %s\n%s", what.c_str(), kUsage);
  return 2;
}

// `error` is a negative errno.
void fail(const std::string& what, int error) {
  std::fprintf(stderr, "harbrix-engine: %s: %s\n", what.c_str(), std::strerror(-error));
}

const char* socketError(UapiSocket::Error error) {
  switch (error) {
    case UapiSocket::Error::invalidName:
      return "invalid interface name";
    case UapiSocket::Error::directory:
      return "cannot create the socket folder";
    case UapiSocket::Error::inUse:
      return "another process serves this interface";
    case UapiSocket::Error::socket:
      return "cannot create the socket";
    case UapiSocket::Error::none:
      break;
  }
  return "unknown error";
}

// Tells the waiting parent how start-up went (one byte: 0 = running), once.
void report(UniqueFd& pipe, unsigned char status) {
  if (!pipe) return;
  ssize_t r;
  do {
    r = ::write(pipe.get(), &status, 1);
  } while (r < 0 && errno == EINTR);
  pipe.reset();
}

// Forks; the parent waits for the child's start-up report and exits with it.
// Returns the write end of the report pipe in the child.
UniqueFd daemonise() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    fail("pipe", -errno);
    std::exit(1);
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) {
    fail("fork", -errno);
    std::exit(1);
  }
  if (pid > 0) {
    writeEnd.reset();
    unsigned char status = 1;
    ssize_t r;
    do {
      r = ::read(readEnd.get(), &status, 1);
    } while (r < 0 && errno == EINTR);
    std::_Exit(r == 1 ? status : 1);
  }
  readEnd.reset();
  ::setsid();
  if (::chdir("/") != 0) {
    // Staying in the start folder only keeps it busy; nothing breaks.
  }
  return writeEnd;
}

void detachStdio() {
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return;
  ::dup2(null.get(), STDIN_FILENO);
  ::dup2(null.get(), STDOUT_FILENO);
  ::dup2(null.get(), STDERR_FILENO);
  // Opened as one of the three (they were closed), it stays as that one.
  if (null.get() <= STDERR_FILENO) null.release();
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = false;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "-f" || arg == "--foreground") {
      foreground = true;
    } else if (arg.empty()) {
      return usageError("empty interface name");
    } else if (arg[0] == '-') {
      return usageError("unknown option " + arg);
    } else if (!name.empty()) {
      return usageError("unexpected argument " + arg + " (the interface is " + name + ")");
    } else {
      name = arg;
    }
  }
  if (name.empty()) {
    return usageError("missing IFNAME");
  }

  ::umask(077);
  // Fork before any thread exists; the engine starts its threads later.
  UniqueFd reportPipe = foreground ? UniqueFd() : daemonise();

  // Signals are taken by sigwait() below; every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  int error = 0;
  auto tun = LinuxTun::create(name, LinuxTun::Options{}, error);
  if (!tun) {
    fail("cannot create interface " + name, error);
    report(reportPipe, 1);
    return 1;
  }
  auto device = std::make_unique<Device>(std::move(tun), std::make_unique<LinuxBind>());
  error = device->up();
  if (error != 0) {
    fail("cannot open the UDP sockets", error);
    report(reportPipe, 1);
    return 1;
  }

  UapiSocket::Handlers handlers;
  handlers.set = [&device](std::string_view text) { return device->ipcSet(text); };
  handlers.get = [&device] { return device->ipcGet(); };
  UapiSocket::Error socketFailure;
  int socketErrno = 0;
  auto control = UapiSocket::open(name, std::move(handlers), socketFailure, socketErrno);
  if (!control) {
    std::fprintf(stderr, "harbrix-engine: %s: %s%s%s\n", UapiSocket::socketPath(name).c_str(),
                 socketError(socketFailure), socketErrno ? ": " : "",
                 socketErrno ? std::strerror(-socketErrno) : "");
    device->close();
    report(reportPipe, 1);
    return 1;
  }
  std::thread server([&control] { control->serve(); });

  if (reportPipe) {
    detachStdio();
    report(reportPipe, 0);
  }

  int signal = 0;
  while (::sigwait(&stopSignals, &signal) != 0) {
  }
  // The socket goes first so no controller talks to a closing device.
  control->close();
  server.join();
  device->close();
  return 0;
}
