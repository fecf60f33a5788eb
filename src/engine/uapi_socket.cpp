#include "engine/uapi_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace harbrix::engine {
namespace {

// Special packets may carry up to a full datagram of hex; a line above this
// is no valid key, a request above the total is no valid configuration.
constexpr size_t kMaxLineBytes = 256 * 1024;
constexpr size_t kMaxRequestBytes = 8 * 1024 * 1024;
constexpr size_t kReceiveBytes = 4096;

std::string errnoReply(int code) {
  return "errno=" + std::to_string(code) + "\n\n";
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when some process accepts connections on `path`.
bool someoneListens(const sockaddr_un& address) {
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

std::string UapiSocket::socketDirectory() {
  return "/var/run/wireguard";
}

std::string UapiSocket::socketPath(const std::string& interfaceName) {
  return socketDirectory() + "/" + interfaceName + ".sock";
}

std::unique_ptr<UapiSocket> UapiSocket::open(const std::string& interfaceName, Handlers handlers,
                                             Error& error, int& sysErrno) {
  error = Error::none;
  sysErrno = 0;
  if (interfaceName.empty() || interfaceName.size() > 15 ||
      interfaceName.find('/') != std::string::npos || interfaceName == "." ||
      interfaceName == "..") {
    error = Error::invalidName;
    return nullptr;
  }
  if (::mkdir(socketDirectory().c_str(), 0755) != 0 && errno != EEXIST) {
    error = Error::directory;
    sysErrno = -errno;
    return nullptr;
  }
  const std::string path = socketPath(interfaceName);
  sockaddr_un address;
  if (!fillAddress(path, address)) {
    error = Error::invalidName;
    return nullptr;
  }
  // Only a socket file is ever replaced: anything else at the path (a
  // regular file, a symbolic link) stays as it is and the start fails.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && !S_ISSOCK(existing.st_mode)) {
    error = Error::socket;
    sysErrno = -EEXIST;
    return nullptr;
  }
  if (someoneListens(address)) {
    error = Error::inUse;
    return nullptr;
  }
  ::unlink(path.c_str());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = Error::socket;
    sysErrno = -errno;
    return nullptr;
  }
  // The socket file takes its mode from the umask at bind(): only root may
  // configure the interface, so it is created 0700 with no window in which
  // it is wider.
  const mode_t previous = ::umask(077);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindErrno = errno;
  ::umask(previous);
  if (bound != 0 || ::listen(fd.get(), 16) != 0) {
    sysErrno = -(bound != 0 ? bindErrno : errno);
    error = Error::socket;
    fd.reset();
    if (bound == 0) ::unlink(path.c_str());
    return nullptr;
  }
  return std::make_unique<UapiSocket>(std::move(fd), path, std::move(handlers));
}

UapiSocket::UapiSocket(UniqueFd fd, std::string path, Handlers handlers,
                       std::chrono::milliseconds deadline)
    : listenFd_(std::move(fd)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      path_(std::move(path)),
      handlers_(std::move(handlers)),
      deadline_(deadline),
      doneFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

UapiSocket::~UapiSocket() {
  close();
  reapClients(true);
}

void UapiSocket::close() {
  if (closed_.exchange(true)) return;
  // Only async-signal-safe calls: close() may be called from a signal handler.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (wakeFd_) {
    const uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wakeFd_.get(), &one, sizeof one);
  }
  ::shutdown(listenFd_.get(), SHUT_RDWR);
}

void UapiSocket::reapClients(bool all) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (all || it->done.load()) {
      it->thread.join();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void UapiSocket::serve() {
  // Without the two eventfds, clients are served one at a time on this
  // thread (a process out of descriptors still answers).
  const bool threaded = wakeFd_ && doneFd_;
  while (!closed_.load()) {
    // With every place taken, the listening socket is left alone until a
    // client finishes: the next ones wait in the backlog.
    const bool full = static_cast<int>(clients_.size()) >= kMaxClients;
    pollfd fds[3] = {{full ? -1 : listenFd_.get(), POLLIN, 0},
                     {wakeFd_.get(), POLLIN, 0},
                     {doneFd_.get(), POLLIN, 0}};
    int ready = ::poll(fds, threaded ? 3 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (closed_.load()) break;
    if (threaded && (fds[2].revents & POLLIN)) {
      uint64_t count;
      [[maybe_unused]] auto ignored = ::read(doneFd_.get(), &count, sizeof count);
      reapClients(false);
    }
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
      continue;
    }
    UniqueFd client(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::poll(nullptr, 0, 100);  // resources may come back; do not spin
        continue;
      }
      break;
    }
    if (!threaded) {
      serveConnection(client.get());
      continue;
    }
    Client& c = clients_.emplace_back();
    try {
      // The thread owns the connection from its start; until then `client` does.
      c.thread = std::thread([this, fd = client.get(), &c] {
        UniqueFd owned(fd);
        serveConnection(owned.get());
        owned.reset();
        c.done.store(true);
        const uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(doneFd_.get(), &one, sizeof one);
      });
      client.release();
    } catch (const std::system_error&) {
      // No thread to be had: this one client is served here instead.
      clients_.pop_back();
      serveConnection(client.get());
    }
  }
  // close() reaches every client through wakeFd_; they end at once.
  reapClients(true);
}

bool UapiSocket::waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (closed_.load()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {wakeFd_.get(), POLLIN, 0}};
    const int ready =
        ::poll(fds, wakeFd_ ? 2 : 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && fds[0].revents != 0) return true;
  }
}

UapiSocket::Read UapiSocket::readLine(int fd, Input& input, std::string_view& line,
                                      Clock::time_point deadline) {
  for (;;) {
    const std::string_view held = input.buffer.view();
    const size_t end = held.find('\n', input.start);
    if (end != std::string_view::npos) {
      if (end - input.start > kMaxLineBytes) return Read::malformed;
      line = held.substr(input.start, end - input.start);
      input.start = end + 1;
      if (line.find('\0') != std::string_view::npos) return Read::malformed;
      return Read::line;
    }
    if (held.size() - input.start > kMaxLineBytes) return Read::malformed;
    // Taken lines leave the buffer only when more must be received, so a
    // long request costs one move per receive, not one per line.
    if (input.start > 0) {
      const size_t rest = held.size() - input.start;
      std::memmove(input.buffer.data(), input.buffer.data() + input.start, rest);
      Secret::wipe(input.buffer.data() + rest, input.start);
      input.buffer.resize(rest);
      input.start = 0;
    }

    char chunk[kReceiveBytes];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      input.buffer.append(std::string_view(chunk, static_cast<size_t>(n)));
      Secret::wipe(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return Read::hangUp;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Read::hangUp;
    // An idle client between requests is as bad as one stalled inside a
    // request: both hold a place that another client may need.
    if (!waitFor(fd, POLLIN, deadline)) return Read::hangUp;
  }
}

bool UapiSocket::writeAll(int fd, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, deadline))
      continue;
    return false;
  }
  return true;
}

void UapiSocket::serveConnection(int fd) {
  Input input;
  std::string_view line;
  Secret request;
  // Reserved up front so that neither grows in the common case: the buffer
  // holds at most a line and one receive more.
  input.buffer.reserve(kMaxLineBytes + kReceiveBytes);
  request.reserve(64 * 1024);
  // Each request must arrive whole, and each reply be read, within the
  // deadline, counted from the connection or the previous reply.
  auto deadline = Clock::now() + deadline_;
  while (!closed_.load()) {
    Read r = readLine(fd, input, line, deadline);
    if (r == Read::hangUp) return;
    if (r == Read::malformed) {
      writeAll(fd, errnoReply(-EINVAL), Clock::now() + deadline_);
      return;
    }
    if (line.empty()) continue;  // tolerate blank lines between requests

    if (line == "get=1") {
      r = readLine(fd, input, line, deadline);
      if (r == Read::hangUp) return;
      if (r == Read::malformed || !line.empty()) {
        writeAll(fd, errnoReply(-EINVAL), Clock::now() + deadline_);
        return;
      }
      // The reply holds the private and preshared keys: it is sent as it
      // is (no copy made by appending the framing).
      const Secret reply =
          handlers_.get ? handlers_.get() : Secret("errno=" + std::to_string(-ENOSYS));
      const bool endsLine = !reply.empty() && reply.view().back() == '\n';
      const auto replyDeadline = Clock::now() + deadline_;
      if (!writeAll(fd, reply.view(), replyDeadline) ||
          !writeAll(fd, endsLine ? "\n" : "\n\n", replyDeadline))
        return;
      deadline = Clock::now() + deadline_;
      continue;
    }

    if (line == "set=1") {
      request.clear();
      bool complete = false;
      while (!complete) {
        r = readLine(fd, input, line, deadline);
        if (r == Read::hangUp) return;  // an unfinished request is never applied
        if (r == Read::malformed || request.size() + line.size() + 1 > kMaxRequestBytes) {
          writeAll(fd, errnoReply(-EINVAL), Clock::now() + deadline_);
          return;
        }
        if (line.empty()) {
          complete = true;
        } else if (line.find('=') == std::string_view::npos) {
          writeAll(fd, errnoReply(-EINVAL), Clock::now() + deadline_);
          return;
        } else {
          request.append(line);
          request.append('\n');
        }
      }
      const int code = handlers_.set ? handlers_.set(request.view()) : -ENOSYS;
      request.clear();
      if (!writeAll(fd, errnoReply(code), Clock::now() + deadline_)) return;
      deadline = Clock::now() + deadline_;
      continue;
    }

    writeAll(fd, errnoReply(-EINVAL), Clock::now() + deadline_);
    return;
  }
}

}  // namespace harbrix::engine
