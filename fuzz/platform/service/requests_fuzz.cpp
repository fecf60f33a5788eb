// netextd's request handling, end to end inside one process: a service on a
// socket in a scratch folder (its own profile store and extension registry,
// a network that refuses every change), one client connection per input.
// The input is JSON objects, one per line; after a hello they are sent as
// frames, the client stops writing, and the service's loop runs until it has
// answered and closed the connection. Profiles saved by earlier inputs stay,
// as they would in a long-running service.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/netext/message_codec.h"
#include "platform/service/netext_service.h"

using namespace harbrix::platform;
using nlohmann::json;

namespace {

class RefusingNetwork final : public TunnelNetworkBackend {
 public:
  bool apply(const TunnelNetworkSettings&, std::string* error) override {
    *error = "the fuzzer's network takes no changes";
    return false;
  }
  int tunFd() const override { return -1; }
  void teardown() override {}
};

struct Service {
  asio::io_context loop;
  std::filesystem::path dir;
  std::unique_ptr<NetextService> service;
  Service() {
    char scratch[] = "/tmp/harbrix-fuzz-netextd-XXXXXX";
    if (::mkdtemp(scratch) == nullptr) std::abort();
    dir = scratch;
    ServiceOptions options;
    options.socketPath = dir / "netextd.sock";
    options.stateDir = dir / "state";
    options.registryDir = dir / "state" / "SystemExtensions";
    options.resolvConfPath = dir / "resolv.conf";
    options.interfaceName = "hxfuzz0";
    service = std::make_unique<NetextService>(loop, options,
                                              [] { return std::make_unique<RefusingNetwork>(); });
    std::string error;
    if (!service->start(&error)) std::abort();
  }
  ~Service() {
    service.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

int connectTo(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof address.sun_path) std::abort();
  std::memcpy(address.sun_path, p.c_str(), p.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service s;
  std::string frames(
      encodeFrame({{"type", "hello"}, {"id", 0}, {"appIdentifier", "fuzz.app"}})->view());
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    const auto end = text.find('\n');
    const json message = json::parse(text.substr(0, end), nullptr, false);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!message.is_object()) continue;
    if (auto frame = encodeFrame(message)) frames += frame->view();
  }

  const int fd = connectTo(s.dir / "netextd.sock");
  std::size_t sent = 0;
  bool writing = true, closed = false;
  // Runs until the service hangs up; the bound only stops a service that
  // would never answer (a finding of its own kind, reported as a crash).
  for (int round = 0; round < 100000 && !closed; ++round) {
    if (writing) {
      const ssize_t n = ::send(fd, frames.data() + sent, frames.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (sent == frames.size() || (n < 0 && errno != EAGAIN)) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    s.loop.poll();
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) continue;
      if (n == 0 || errno != EAGAIN) closed = true;
      break;
    }
    // Nothing ready on either side: wait for the service's next step.
    if (!closed && !writing) s.loop.run_one_for(std::chrono::milliseconds(1));
    if (s.loop.stopped()) s.loop.restart();
  }
  if (!closed) __builtin_trap();
  ::close(fd);
  return 0;
}
