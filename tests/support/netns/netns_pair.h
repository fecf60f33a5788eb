#pragma once

// Network-namespace fixtures for tests that need real interfaces and peers.
//
// A `NetnsPair` creates two network namespaces with names unique to this
// process (the pid and a per-process counter are part of every name), joins
// them by a veth pair and gives both ends an IPv4 address:
//
//     namespace left()            namespace right()
//     leftVeth() 10.201.0.1/24 ── rightVeth() 10.201.0.2/24
//
// Commands run inside a namespace by fork + setns + execvp (no shell, no
// `ip netns exec`, so the mount namespace is left alone); their stdout and
// stderr are captured together. Background processes (a daemon in the
// foreground, tcpdump, iperf3 -s ...) write their output to a file in the
// pair's private temporary folder and are stopped with SIGTERM (then SIGKILL)
// by `stop()` or at the latest by the destructor. The destructor stops every
// background process, deletes both namespaces (which removes the veth pair)
// and removes the temporary folder, also when the test failed half way.
//
// Typical use in a GoogleTest case:
//
//     if (auto why = harbrix::netns::netnsSkipReason({"wireguard-go"}))
//         GTEST_SKIP() << *why;
//     harbrix::netns::NetnsPair net("eng");
//     auto& server = net.start(net.right(), {"wireguard-go", "-f", name});
//     auto ping = net.run(net.left(), {"ping", "-c", "1", "10.201.0.2"});
//     EXPECT_EQ(ping.exitCode, 0) << ping.output;
//     server.stop();
//     std::string everything = server.output();
//
// Interface names visible outside a namespace (for example userspace
// WireGuard control sockets in /var/run/wireguard, which every namespace
// shares) must also be unique: `uniqueName(prefix)` gives one of at most
// 15 characters.
//
// Children get SIGKILL when the thread that started them ends (so nothing
// outlives a crashed test): call run() and start() from the test's own
// thread, not from a short-lived helper thread.
//
// Only traffic inside the two namespaces is ever created; nothing here
// touches the host's interfaces.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harbrix::netns {

// True when the process runs as root (effective uid 0).
bool root();

// Why namespace tests cannot run here, or nothing when they can: not root,
// /dev/net/tun missing, `ip` missing, or one of `tools` missing from PATH.
std::optional<std::string> netnsSkipReason(const std::vector<std::string>& tools = {});

// The absolute path of `tool` found in PATH, or nothing.
std::optional<std::string> findInPath(const std::string& tool);

// A name of at most 15 characters: `prefix` (cut to 6), the pid and a
// per-process counter. Unique among all processes on the machine.
std::string uniqueName(const std::string& prefix);

struct CommandResult {
  // The exit status, or 128 + signal when it was killed, or -1 when it
  // could not be started.
  int exitCode = -1;
  // stdout and stderr interleaved.
  std::string output;
  bool timedOut = false;
};

// A process running inside a namespace. Owned by its `NetnsPair`.
class BackgroundProcess {
 public:
  BackgroundProcess(pid_t pid, std::string outputPath);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True while the process has not exited.
  bool running();
  // SIGTERM, then SIGKILL when it has not exited within `grace`. Returns
  // the exit status as in CommandResult. Idempotent.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Waits up to `timeout` for the process to exit by itself.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  // Everything the process wrote to stdout and stderr so far.
  std::string output() const;
  const std::string& outputPath() const { return outputPath_; }

 private:
  pid_t pid_;
  std::string outputPath_;
  std::optional<int> status_;
};

class NetnsPair {
 public:
  // `tag` (a few letters) goes into the names to tell tests apart.
  // Throws std::runtime_error when the namespaces or the veth pair cannot
  // be created (after cleaning up what was created).
  explicit NetnsPair(const std::string& tag = "t");
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& left() const { return left_; }
  const std::string& right() const { return right_; }
  const std::string& leftVeth() const { return leftVeth_; }
  const std::string& rightVeth() const { return rightVeth_; }
  // Addresses of the veth ends, without prefix length (the subnet is /24).
  static constexpr const char* leftAddress = "10.201.0.1";
  static constexpr const char* rightAddress = "10.201.0.2";
  // A private folder (mode 0700) removed by the destructor.
  const std::string& tempDir() const { return tempDir_; }

  // Runs argv[0] (looked up in PATH) inside `netns` and waits for it.
  // An empty `netns` runs it in the current namespace.
  CommandResult run(const std::string& netns, const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                    const std::vector<std::string>& extraEnv = {}) const;
  // Same, with `input` on the command's stdin (small texts: it is written
  // at once, before the output is read).
  CommandResult runWithInput(
      const std::string& netns, const std::vector<std::string>& argv, const std::string& input,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
  // Starts argv inside `netns`; output goes to a file in tempDir().
  BackgroundProcess& start(const std::string& netns, const std::vector<std::string>& argv,
                           const std::vector<std::string>& extraEnv = {});

  // Writes `content` to a new file in tempDir() with mode 0600; returns its path.
  std::string writeFile(const std::string& name, const std::string& content) const;

 private:
  void cleanUp() noexcept;
  CommandResult runCommand(const std::string& netns, const std::vector<std::string>& argv,
                           const std::string* input, std::chrono::milliseconds timeout,
                           const std::vector<std::string>& extraEnv) const;

  std::string left_;
  std::string right_;
  std::string leftVeth_;
  std::string rightVeth_;
  std::string tempDir_;
  std::vector<std::unique_ptr<BackgroundProcess>> processes_;
  int startedCount_ = 0;
};

}  // namespace harbrix::netns
