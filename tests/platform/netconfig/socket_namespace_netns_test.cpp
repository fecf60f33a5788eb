// Whether the server of a Unix socket file lives in the caller's network
// namespace: a server in another one, or none left, is not this namespace's.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "netns_pair.h"
#include "platform/netconfig/socket_namespace.h"
#include "shared/unique_fd.h"

namespace harbrix::platform::netconfig {
namespace {

namespace fs = std::filesystem;

// A stream socket bound to `path`, listening when `listening`, made in a
// new network namespace when `elsewhere` (the namespace lives on with it).
UniqueFd boundSocket(const fs::path& path, bool listening, bool elsewhere) {
  UniqueFd socket;
  auto make = [&] {
    if (elsewhere && ::unshare(CLONE_NEWNET) != 0) return;
    socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  };
  // A thread of its own, so that only that thread changes namespace.
  std::thread(make).join();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (!socket ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (listening && ::listen(socket.get(), 1) != 0)) {
    ADD_FAILURE() << path << ": " << std::strerror(errno);
    return {};
  }
  return socket;
}

TEST(SocketNamespace, OnlyALiveListenerOfThisNetworkNamespaceCounts) {
  if (auto why = netns::netnsSkipReason()) GTEST_SKIP() << *why;
  const fs::path dir =
      fs::temp_directory_path() / ("harbrix-socket-ns-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Case {
    const char* name;
    // Puts something at the path; what it returns is held during the check.
    std::function<UniqueFd(const fs::path&)> make;
    bool expected;
  };
  const Case cases[] = {
      {"a listener of this namespace",
       [](const fs::path& p) { return boundSocket(p, true, false); }, true},
      {"a listener of another namespace",
       [](const fs::path& p) { return boundSocket(p, true, true); }, false},
      // What a server that stopped may leave behind.
      {"the file of a listener that is gone",
       [](const fs::path& p) {
         boundSocket(p, true, false);
         return UniqueFd();
       },
       false},
      {"a socket of this namespace that does not listen",
       [](const fs::path& p) { return boundSocket(p, false, false); }, false},
      {"a regular file",
       [](const fs::path& p) {
         std::ofstream(p) << "";
         return UniqueFd();
       },
       false},
      {"nothing", [](const fs::path&) { return UniqueFd(); }, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / ("server-" + std::to_string(index++));
    const UniqueFd held = c.make(path);
    EXPECT_EQ(listensInThisNetworkNamespace(path.string()), c.expected);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace harbrix::platform::netconfig
