// netextd: the VPN service. Runs as root, started by systemd or by tests.

#include <malloc.h>
#include <string.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "platform/service/netext_service.h"
#include "platform/service/service_options.h"
#include "platform/service/tunnel_network_backend.h"

// Every block this process frees is wiped first. Start options carry a
// private key, and the JSON parser builds each text in a buffer that grows and
// is freed unwiped; wiping on release leaves no copy behind, whatever made it.
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (!p) return;
  explicit_bzero(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  ::operator delete(p);
}

int main(int argc, char** argv) {
  using namespace harbrix::platform;
  std::vector<std::string> args(argv + 1, argv + argc);
  bool help = false;
  std::string error;
  auto options = parseServiceOptions(args, &help, &error);
  if (help) {
    std::fputs(kServiceUsage, stdout);
    return 0;
  }
  if (!options) {
    std::fprintf(stderr, "netextd: %s\n%s", error.c_str(), kServiceUsage);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  ::umask(022);

  // What a run that was killed or crashed left of its tunnel's network is
  // undone before anyone is served.
  if (auto problem = recoverHostNetwork(*options)) {
    std::fprintf(stderr, "netextd: %s\n", problem->c_str());
  }
  asio::io_context loop;
  NetextService service(loop, *options, hostNetworkFactory(*options));
  if (!service.start(&error)) {
    std::fprintf(stderr, "netextd: %s\n", error.c_str());
    return 1;
  }
  // The socket listens: whoever started us (systemd, a test) may connect now.
  // The variable is dropped so that the providers we run never announce.
  sd_notify(1, "READY=1");
  asio::signal_set termination(loop, SIGTERM, SIGINT);
  termination.async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    service.shutdown();
    loop.stop();
  });
  loop.run();
  return 0;
}
