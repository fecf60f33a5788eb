#pragma once
// Test fixture for netextd: a private folder, an app bundle holding the test
// provider as a system extension, a netextd process on a private socket, and
// a raw client speaking the framed JSON protocol.

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace harbrix::testing {

inline constexpr const char* kTestExtensionId = "us.zemlo.harbrix.macos.tunnel";
inline constexpr const char* kTestAppId = "us.zemlo.harbrix.macos";

// A folder under /tmp, traversable (0711) so that a client of another uid can
// reach the socket inside; removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Builds `<dir>/<name>.app` with Contents/Info.json and the test provider as
// the system extension `extensionId`, executable owned by root with `mode`.
// `version` is the extension's CFBundleVersion as JSON (text or number).
std::filesystem::path makeAppBundle(const std::filesystem::path& dir, const std::string& name,
                                    const std::string& extensionId, const nlohmann::json& version,
                                    mode_t executableMode = 0755);

struct NetextdOptions {
  int stopTimeoutMs = 300;
  int settingsTimeoutMs = 5000;
  std::string netns;  // run inside this network namespace when not empty
  std::string interfaceName = "harbrix0";
  std::string group;         // --group when not empty
  std::string providerUser;  // --provider-user when not empty
  int helloTimeoutMs = 5000;
  int startTimeoutMs = 60000;
  // False: the daemon works as on a kernel that cannot refuse passed descriptors.
  bool kernelRefusesDescriptors = true;
  // The daemon's standard error goes to a file (NetextdProcess::log()) rather
  // than the test's.
  bool captureLog = false;
};

class NetextdProcess {
 public:
  // Returns once the daemon said it listens; running() is false when it
  // ended (or hung) before that.
  NetextdProcess(const std::filesystem::path& dir, NetextdOptions options = {});
  ~NetextdProcess();  // SIGTERM, bounded wait, then SIGKILL
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& socketPath() const { return socket_; }
  const std::filesystem::path& registryDir() const { return registry_; }
  const std::filesystem::path& stateDir() const { return state_; }
  // What the daemon wrote to its standard error, with captureLog.
  std::string log() const;
  // Stops and waits; returns the exit status (-1 on timeout).
  int terminate();

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;  // says when the daemon ended
  std::filesystem::path socket_;
  std::filesystem::path registry_;
  std::filesystem::path state_;
  std::filesystem::path log_;
};

class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& socketPath);
  ~RawClient();
  bool connected() const { return fd_ >= 0; }
  int nativeHandle() const { return fd_; }
  void sendRaw(const std::string& bytes);
  void send(const nlohmann::json& message);
  // The next message (events and replies alike); nullopt on timeout or close.
  std::optional<nlohmann::json> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Sends a request with a fresh id and waits for its reply; events seen on
  // the way are kept for waitEvent.
  std::optional<nlohmann::json> request(
      nlohmann::json message, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for an event with the given name (and, when set, field == value).
  std::optional<nlohmann::json> waitEvent(
      const std::string& name, const std::string& field = {}, const nlohmann::json& value = nullptr,
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the peer closed the connection within the timeout.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the peer hung up within the timeout, without reading anything:
  // a client that must look as if it never reads cannot use closedByPeer.
  bool hungUpUnread(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool hello(const std::string& app = kTestAppId);

 private:
  int fd_ = -1;
  std::string buffer_;
  std::deque<nlohmann::json> events_;
  std::uint64_t nextId_ = 1000;
};

// A profile record as the app saves it, for `providerId`.
nlohmann::json profileRecord(const std::string& providerId = kTestExtensionId, bool enabled = true);

// Waits until the profile's status event reaches `status`.
bool waitStatus(RawClient& client, const std::string& identifier, int status,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// How often `needle` occurs in the writable memory of process `pid`; nullopt
// when that memory cannot be read.
std::optional<int> countInMemory(pid_t pid, const std::string& needle);

bool isRoot();
// iproute2's ip, or "" when it is not installed.
const std::string& ipTool();

}  // namespace harbrix::testing
