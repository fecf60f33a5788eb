/*
 * Runs netextd for tests and talks to it. NetextdProcess builds the daemon's command line from
 * NetextdOptions and forks and execs it with NOTIFY_SOCKET pointing at a private datagram socket.
 * Its constructor returns once READY=1 has arrived or the daemon has been terminated, and its
 * destructor stops the daemon and fails the test on an unexpected exit status. RawClient speaks
 * the daemon's framing over its Unix socket: read assembles four-byte length-prefixed frames from
 * a buffer, request matches replies by id and queues the events that arrive meanwhile, and
 * waitEvent consumes queued events before it reads more. TempDir, makeAppBundle, profileRecord and
 * waitStatus set up folders, bundles and profiles and wait for status events.
 */
#include "netextd_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/netext/message_codec.h"
#include "provider_account.h"

namespace harbrix::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

bool isRoot() {
  return ::geteuid() == 0;
}

// Counts occurrences of needle in the process's readable-and-writable mappings by reading
// /proc/pid/mem. It returns nullopt when either proc file cannot be opened or when no byte could
// be read from any mapping.
std::optional<int> countInMemory(pid_t pid, const std::string& needle) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (!maps || mem < 0) {
    if (mem >= 0) ::close(mem);
    return std::nullopt;
  }
  int found = 0;
  bool readAny = false;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    // Only mappings whose permissions begin with rw are searched, which skips read-only code and
    // libraries.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r' ||
        perms[1] != 'w') {
      continue;
    }
    // Read in pieces that overlap by the needle's length less one, so that
    // a region of any size costs a bounded buffer. Regions of terabytes are
    // a sanitizer's shadow memory, which holds no program data.
    if (end - start > (1ul << 40)) continue;
    constexpr std::size_t kPiece = 1 << 20;
    // With a 5-byte needle, the last 4 bytes of each piece are carried into the next. A match
    // split across two reads is still found, and none is counted twice, because the carried bytes
    // are too few to hold a whole match.
    const std::size_t overlap = needle.empty() ? 0 : needle.size() - 1;
    std::string piece(kPiece + overlap, '\0');
    std::size_t kept = 0;  // bytes carried over from the previous piece
    for (unsigned long at = start; at < end;) {
      // Reads at most kPiece bytes, which always fit in the buffer after the carried bytes.
      const std::size_t want = std::min<unsigned long>(kPiece, end - at);
      const ssize_t n = ::pread(mem, piece.data() + kept, want, static_cast<off_t>(at));
      // A failed or empty read ends this mapping only; the remaining mappings are still tried.
      if (n <= 0) break;
      readAny = true;
      const std::string_view text(piece.data(), kept + static_cast<std::size_t>(n));
      for (auto hit = text.find(needle); hit != std::string_view::npos;
           hit = text.find(needle, hit + 1))
        ++found;
      // Capped by text.size for a first piece shorter than the overlap.
      kept = std::min(overlap, text.size());
      std::memmove(piece.data(), text.data() + text.size() - kept, kept);
      at += static_cast<unsigned long>(n);
    }
  }
  ::close(mem);
  // nullopt only when nothing at all was read, so a result of 0 means searched and not found.
  if (!readAny) return std::nullopt;
  return found;
}

const std::string& ipTool() {
  // Looked up once per process; the result is an empty string when no ip binary is executable.
  static const std::string path = [] {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(candidate, X_OK) == 0) return std::string(candidate);
    }
    return std::string();
  }();
  return path;
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "harbrix-netextd-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // mkdtemp creates the folder owner-only; 0711 then lets other accounts reach known paths inside
  // it without listing it.
  path_ = pattern;
  ::chmod(path_.c_str(), 0711);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(path_, ec);
}

static void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Lays out name.app with a Contents/Info.json for kTestAppId, and a system extension whose
// Info.json carries extensionId, the given CFBundleVersion and harbrix-tunnel as its executable,
// then copies the test provider binary into it. version is stored as the JSON it is given, so it
// need not be a string.
fs::path makeAppBundle(const fs::path& dir, const std::string& name, const std::string& extensionId,
                       const json& version, mode_t executableMode) {
  const fs::path bundle = dir / (name + ".app");
  const fs::path extension =
      bundle / "Contents" / "Library" / "SystemExtensions" / (extensionId + ".systemextension");
  fs::create_directories(extension);
  fs::create_directories(bundle / "Contents" / "MacOS");
  writeText(bundle / "Contents" / "Info.json", json{{"CFBundleIdentifier", kTestAppId},
                                                    {"CFBundleShortVersionString", "1.0"},
                                                    {"CFBundleVersion", "1"}}
                                                   .dump());
  writeText(extension / "Info.json", json{{"CFBundleIdentifier", extensionId},
                                          {"CFBundleShortVersionString", "1.0"},
                                          {"CFBundleVersion", version},
                                          {"CFBundleExecutable", "harbrix-tunnel"}}
                                         .dump());
  const fs::path exe = extension / "harbrix-tunnel";
  // overwrite_existing lets a bundle be rebuilt in a folder that already holds one.
  fs::copy_file(HARBRIX_TEST_PROVIDER_PATH, exe, fs::copy_options::overwrite_existing);
  // As root the copy is owned by root, which netextd requires of what it runs.
  ::chmod(exe.c_str(), executableMode);
  return bundle;
}

namespace {

// Waits until `fd` is readable or `pidfd` says the process ended; true when
// `fd` is.
bool readableBeforeExit(int fd, int pidfd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The time left is recomputed on each pass, so a poll interrupted by a signal does not extend
    // the wait.
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int n = ::poll(p, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Data on fd wins when both are ready in the same poll, so a message sent just before the
    // process exits is still read.
    if (p[0].revents & POLLIN) return true;
    // Any event on the pidfd ends the wait, not only POLLIN.
    if (p[1].revents) return false;
  }
}

}  // namespace

NetextdProcess::NetextdProcess(const fs::path& dir, NetextdOptions options)
    : socket_(dir / "netextd.sock"),
      registry_(dir / "registry"),
      state_(dir / "state"),
      log_(options.captureLog ? dir / "netextd.log" : fs::path()) {
  // netextd runs providers as their own account, as installed; a daemon
  // without it refuses every start, which a test of starts must not take
  // for the fault it looks for.
  if (isRoot()) {
    // A missing account fails the test, but the daemon is still started.
    if (auto problem = ensureProviderAccount()) ADD_FAILURE() << problem->why;
  }
  std::vector<std::string> args;
  // For a named network namespace, the whole daemon command runs under ip netns exec.
  if (!options.netns.empty()) args = {ipTool(), "netns", "exec", options.netns};
  std::vector<std::string> own = {HARBRIX_NETEXTD_PATH,
                                  "--socket",
                                  socket_.string(),
                                  "--state-dir",
                                  state_.string(),
                                  "--registry-dir",
                                  registry_.string(),
                                  "--resolv-conf",
                                  (dir / "resolv.conf").string(),
                                  "--applications-dir",
                                  dir.string(),
                                  "--interface",
                                  options.interfaceName,
                                  "--stop-timeout-ms",
                                  std::to_string(options.stopTimeoutMs),
                                  "--settings-timeout-ms",
                                  std::to_string(options.settingsTimeoutMs)};
  if (!options.group.empty()) own.insert(own.end(), {"--group", options.group});
  if (!options.providerUser.empty())
    own.insert(own.end(), {"--provider-user", options.providerUser});
  own.insert(own.end(), {"--hello-timeout-ms", std::to_string(options.helloTimeoutMs),
                         "--start-timeout-ms", std::to_string(options.startTimeoutMs)});
  // The refusal switch is passed only when kernelRefusesDescriptors is false.
  if (!options.kernelRefusesDescriptors) own.push_back("--no-kernel-descriptor-refusal");
  args.insert(args.end(), own.begin(), own.end());
  // Kept across restarts in the same folder: what a daemon left there is
  // for the next one to find.
  if (!fs::exists(dir / "resolv.conf")) writeText(dir / "resolv.conf", "nameserver 192.0.2.53\n");
  // A socket left by a killed daemon must not be taken for this one's.
  std::error_code ignored;
  fs::remove(socket_, ignored);

  // The daemon announces on this datagram socket (the service manager's
  // notification protocol) once it listens. A path, not an abstract name:
  // the daemon may run in another network namespace.
  const fs::path notifyPath = dir / "notify.sock";
  sockaddr_un notifyAddress{};
  notifyAddress.sun_family = AF_UNIX;
  const std::string notifyText = notifyPath.string();
  // sun_path needs room for a terminating zero; the address was zero-initialised, so copying
  // without one still leaves it terminated.
  if (notifyText.size() >= sizeof notifyAddress.sun_path)
    throw std::runtime_error("notify path too long");
  std::memcpy(notifyAddress.sun_path, notifyText.data(), notifyText.size());
  ::unlink(notifyText.c_str());
  const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Bound before the fork, so a READY that the daemon sends at once finds the socket already
  // there.
  if (notify < 0 ||
      ::bind(notify, reinterpret_cast<sockaddr*>(&notifyAddress), sizeof notifyAddress) != 0)
    throw std::runtime_error("cannot bind the notification socket");

  std::vector<std::string> env;
  // Copies the environment without any inherited NOTIFY_SOCKET, so the daemon reports only to this
  // socket.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.emplace_back(*e);
  env.push_back("NOTIFY_SOCKET=" + notifyText);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Recorded before the fork so the child can tell whether its parent is still the same process.
  const pid_t parent = ::getpid();
  const int logFd =
      log_.empty() ? -1 : ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Sends the daemon's stderr to the log file when one was opened.
    if (logFd >= 0) ::dup2(logFd, 2);
    // A test process that crashes or is killed by its time-out takes its
    // daemon along (and with it the daemon's tunnel and network settings).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended between fork and prctl, the death signal would never arrive, so the
    // child exits instead of running the daemon.
    if (::getppid() != parent) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The child has its own copy of the log descriptor, so the parent's copy is no longer needed.
  if (logFd >= 0) ::close(logFd);
  // The pidfd lets poll watch for the daemon's exit alongside the notify socket; it is -1 when
  // fork failed or pidfd_open is unavailable.
  pidfd_ = pid_ > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)) : -1;
  bool ready = false;
  if (pidfd_ >= 0) {
    // A generous limit: only a daemon that hangs at start reaches it.
    while (!ready && readableBeforeExit(notify, pidfd_, std::chrono::seconds(60))) {
      char message[256];
      const ssize_t n = ::recv(notify, message, sizeof message - 1, 0);
      // Failed or empty receives are skipped and the wait resumes.
      if (n <= 0) continue;
      // Receiving one byte less than the buffer holds left room for this terminator.
      message[n] = '\0';
      ready = std::strstr(message, "READY=1") != nullptr;
    }
  }
  ::close(notify);
  ::unlink(notifyText.c_str());
  // A daemon that exited or never reported ready is stopped, which leaves pid_ at -1.
  if (!ready) terminate();
}

std::string NetextdProcess::log() const {
  std::ifstream in(log_, std::ios::binary);
  // Reads the whole log; the result is empty when no log was captured, because opening an empty
  // path fails.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sends SIGTERM, then waits up to 10 s for the pidfd to report the exit, and sends SIGKILL
// otherwise. Without a pidfd it always sends SIGKILL. It returns the exit code, 128 plus the
// signal number for a death by signal, or -1 when nothing was running or the kill was forced.
int NetextdProcess::terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  pollfd p{pidfd_, POLLIN, 0};
  const bool ended = pidfd_ >= 0 && ::poll(&p, 1, 10000) > 0;
  if (!ended) ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
  if (!ended) return -1;
  // For example, death by SIGSEGV (11) returns 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

NetextdProcess::~NetextdProcess() {
  if (pid_ <= 0) return;
  // The daemon ends with 0 on SIGTERM. Anything else that it chose itself is
  // a fault the test must show, among them a sanitizer's report at exit,
  // which may have gone to a file the test has stopped reading.
  const int status = terminate();
  // Only 1 to 127 fail the test: 0 is a clean stop, -1 a forced kill, and 128 and above a death by
  // signal.
  if (status > 0 && status < 128)
    ADD_FAILURE() << "netextd exited with " << status << " when stopped";
}

RawClient::RawClient(const fs::path& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath.string();
  if (path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path.data(), path.size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A failed connect leaves fd_ at -1; sends then do nothing and reads return nullopt.
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because a stream send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer
// into an error return instead of SIGPIPE. The loop stops without a report on any error.
void RawClient::sendRaw(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void RawClient::send(const json& message) {
  auto frame = platform::encodeFrame(message);
  // A message the codec cannot encode is not sent.
  if (frame) sendRaw(std::string(frame->view()));
}

std::optional<json> RawClient::read(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (buffer_.size() >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data());
      // For example, a header of 00 00 01 00 announces a 256-byte body, so the frame is complete
      // once 260 bytes are buffered.
      const std::size_t length =
          (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
      if (buffer_.size() >= 4 + length) {
        // With exceptions off, malformed JSON yields a discarded value instead of a throw, and
        // that value is returned like any other.
        json message = json::parse(buffer_.substr(4, length), nullptr, false);
        buffer_.erase(0, 4 + length);
        return message;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (fd_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // End of stream or an error closes the socket; closedByPeer watches for that.
    if (n <= 0) {
      ::close(fd_);
      fd_ = -1;
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<json> RawClient::request(json message, std::chrono::milliseconds timeout) {
  const std::uint64_t id = ++nextId_;
  // Replies are matched on this id through their reply member.
  message["id"] = id;
  send(message);
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto m = read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!m) return std::nullopt;
    // Events that arrive before the reply are queued for waitEvent, and any other message is
    // dropped.
    if (m->contains("reply") && (*m)["reply"] == id) return m;
    if (m->contains("event")) events_.push_back(*m);
  }
  return std::nullopt;
}

std::optional<json> RawClient::waitEvent(const std::string& name, const std::string& field,
                                         const json& value, std::chrono::milliseconds timeout) {
  // An empty field matches every event with that name.
  auto matches = [&](const json& e) {
    return e.value("event", "") == name &&
           (field.empty() || (e.contains(field) && e[field] == value));
  };
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (matches(*it)) {
      json e = *it;
      // Drops the match and every event queued before it, so later waits see only newer events.
      events_.erase(events_.begin(), it + 1);
      return e;
    }
  }
  // No queued event matched, so the whole queue is dropped. Non-matching messages read while
  // waiting are not kept either.
  events_.clear();
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto m = read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!m) return std::nullopt;
    if (matches(*m)) return m;
  }
  return std::nullopt;
}

bool RawClient::closedByPeer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Reads and discards messages until read closes the socket or the time runs out.
  while (fd_ >= 0 && Clock::now() < deadline) {
    read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
  return fd_ < 0;
}

// Reads nothing, unlike closedByPeer, so replies still queued do not hide the peer's hang-up.
bool RawClient::hungUpUnread(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // The kernel reports the peer's shutdown even while replies still sit in
    // our receive queue.
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0 &&
        (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
      return true;
  }
}

bool RawClient::hello(const std::string& app) {
  // Succeeds when a reply arrived and it carries no error member.
  auto r = request({{"type", "hello"}, {"appIdentifier", app}});
  return r && !r->contains("error");
}

json profileRecord(const std::string& providerId, bool enabled) {
  return {{"localizedDescription", "Harbrix App"},
          {"enabled", enabled},
          {"onDemandEnabled", false},
          {"protocol",
           {{"providerBundleIdentifier", providerId},
            {"serverAddress", "Harbrix"},
            {"disconnectOnSleep", false},
            {"providerConfiguration", nullptr}}}};
}

bool waitStatus(RawClient& client, const std::string& identifier, int status,
                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Each call discards events queued before its match, and status events for this identifier
    // with another status are skipped until the wanted one arrives or the time runs out.
    auto e = client.waitEvent(
        "status", "identifier", identifier,
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!e) return false;
    if ((*e)["status"] == status) return true;
  }
  return false;
}

}  // namespace harbrix::testing
