/*
 * Runs a TCP stream between two namespaces on two threads of this process and checks every byte.
 * The constructor makes the listening socket in one namespace and the connecting socket in the
 * other, then hands each to a thread: the receiver accepts and compares bytes against patternByte,
 * and the sender connects and writes the same pattern. Both threads publish into result_ under
 * mutex_ and signal changed_ when they finish, and received_ tracks progress for waitReceived.
 * wait() or the destructor sets abort_ and joins both threads, so no thread outlives the object.
 */
#include "tcp_transfer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "enter_netns.h"

namespace harbrix::netns {
namespace {

using Clock = std::chrono::steady_clock;

// Sender and receiver both call this with the absolute stream offset, so a byte that arrives at
// the wrong position fails the comparison.
std::uint8_t patternByte(std::uint64_t offset) {
  // Not periodic at any power of two, so a dropped or repeated segment shows.
  return static_cast<std::uint8_t>((offset ^ (offset >> 7) ^ (offset >> 17)) * 0x9Du + 0x2Bu);
}

// A parsed address with the length that bind and connect need, and the family that socket() needs.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

Address parseAddress(const std::string& text, std::uint16_t port) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.length = sizeof *v4;
    a.family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof *v6;
    a.family = AF_INET6;
  } else {
    throw std::runtime_error("not an IP address: " + text);
  }
  return a;
}

// A socket that belongs to `netns` for its whole life.
int socketIn(const std::string& netns, int family) {
  // The socket is created while `inside` is in scope. Linux ties a socket to the namespace it was
  // created in, so it keeps that namespace after return.
  EnterNetns inside(netns);
  if (!inside.entered()) throw std::runtime_error("cannot enter namespace " + netns);
  // Nonblocking, so both threads can poll in 100 ms steps and notice abort_.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  return fd;
}

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

std::string TcpTransfer::Result::describe() const {
  std::ostringstream out;
  out << "finished=" << finished << " intact=" << intact << " sent=" << sent
      << " received=" << received << " longest gap=" << longestGap.count() << "ms";
  if (!error.empty()) out << " error=" << error;
  return out.str();
}

TcpTransfer::TcpTransfer(const Options& options) : options_(options) {
  const Address address = parseAddress(options.listenAddress, options.port);
  const int listenFd = socketIn(options.listenNetns, address.family);
  // SO_REUSEADDR lets the port be bound again while sockets from an earlier transfer on it linger
  // in TIME_WAIT. The backlog of 1 suffices because only one connection is ever accepted.
  const int one = 1;
  ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
      ::listen(listenFd, 1) != 0) {
    // The message is built before close() so errno still belongs to bind or listen.
    const std::string error = errnoText("listen on " + options.listenAddress);
    ::close(listenFd);
    throw std::runtime_error(error);
  }
  int connectFd = -1;
  // No thread owns listenFd yet, so it must be closed here if the second socket fails.
  try {
    connectFd = socketIn(options.connectNetns, address.family);
  } catch (...) {
    ::close(listenFd);
    throw;
  }
  // From here each thread owns its descriptor and closes it in its finishUp.
  receiver_ = std::thread([this, listenFd] { receive(listenFd); });
  sender_ = std::thread([this, connectFd] { send(connectFd); });
}

namespace {
TcpTransfer::Options optionsOf(const std::string& listenNetns, const std::string& listenAddress,
                               const std::string& connectNetns, std::uint64_t bytes) {
  TcpTransfer::Options options;
  options.listenNetns = listenNetns;
  options.listenAddress = listenAddress;
  options.connectNetns = connectNetns;
  options.bytes = bytes;
  return options;
}
}  // namespace

TcpTransfer::TcpTransfer(const std::string& listenNetns, const std::string& listenAddress,
                         const std::string& connectNetns, std::uint64_t bytes)
    : TcpTransfer(optionsOf(listenNetns, listenAddress, connectNetns, bytes)) {}

// abort_ makes both loops leave within about one 100 ms poll step. After wait() the threads are
// already joined and not joinable.
TcpTransfer::~TcpTransfer() {
  abort_ = true;
  if (sender_.joinable()) sender_.join();
  if (receiver_.joinable()) receiver_.join();
}

// Only the first failure is kept, whichever end reports it.
void TcpTransfer::fail(const std::string& error) {
  std::lock_guard lock(mutex_);
  if (result_.error.empty()) result_.error = error;
}

void TcpTransfer::send(int fd) {
  const Address address = parseAddress(options_.listenAddress, options_.port);
  std::uint64_t sent = 0;
  auto finishUp = [&](const std::string& error) {
    if (!error.empty()) fail(error);
    ::close(fd);
    std::lock_guard lock(mutex_);
    result_.sent = sent;
    senderDone_ = true;
    changed_.notify_all();
  };
  // A nonblocking connect normally fails with EINPROGRESS. Completion then shows up as
  // writability.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 &&
      errno != EINPROGRESS) {
    finishUp(errnoText("connect"));
    return;
  }
  const auto connectDeadline = Clock::now() + options_.connectTimeout;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) > 0) break;
    if (abort_ || Clock::now() >= connectDeadline) {
      finishUp("connect: no answer");
      return;
    }
  }
  // Writability also signals a failed connect, so SO_ERROR decides which one happened.
  int soError = 0;
  socklen_t length = sizeof soError;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
  if (soError != 0) {
    finishUp(std::string("connect: ") + std::strerror(soError));
    return;
  }
  std::vector<std::uint8_t> chunk(64 * 1024);
  // With bytes == 0 only stop_ or abort_ ends the loop. stop_ is checked only between chunks, so
  // the chunk in flight is sent in full.
  while (!abort_ && !stop_ && (options_.bytes == 0 || sent < options_.bytes)) {
    std::size_t size = chunk.size();
    // The last chunk is trimmed. For example bytes 100000 and sent 65536 give size 34464.
    if (options_.bytes != 0 && options_.bytes - sent < size)
      size = static_cast<std::size_t>(options_.bytes - sent);
    for (std::size_t i = 0; i < size; ++i) chunk[i] = patternByte(sent + i);
    std::size_t done = 0;
    while (done < size && !abort_) {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would kill
      // the test process.
      const ssize_t n = ::send(fd, chunk.data() + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // Bytes already accepted by the kernel in this chunk are counted before the error is
        // reported.
        sent += done;
        finishUp(errnoText("send"));
        return;
      }
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
    // After an abort mid-chunk, only the bytes actually handed to the kernel are counted.
    sent += done;
  }
  if (abort_) {
    finishUp("aborted");
    return;
  }
  ::shutdown(fd, SHUT_WR);
  finishUp({});
}

void TcpTransfer::receive(int listenFd) {
  std::uint64_t received = 0;
  bool intact = true;
  Clock::duration longestGap{};
  auto finishUp = [&](int fd, const std::string& error) {
    if (!error.empty()) fail(error);
    if (fd >= 0) ::close(fd);
    ::close(listenFd);
    std::lock_guard lock(mutex_);
    result_.intact = intact;
    result_.received = received;
    result_.longestGap = std::chrono::duration_cast<std::chrono::milliseconds>(longestGap);
    receiverDone_ = true;
    changed_.notify_all();
  };
  int fd = -1;
  // The loop polls the listening socket in 100 ms steps, so abort_ is seen even when no connection
  // ever comes.
  while (fd < 0) {
    pollfd p{listenFd, POLLIN, 0};
    ::poll(&p, 1, 100);
    if (abort_) {
      finishUp(-1, "aborted before a connection");
      return;
    }
    fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && errno != EAGAIN && errno != EINTR) {
      finishUp(-1, errnoText("accept"));
      return;
    }
  }
  std::vector<std::uint8_t> buffer(256 * 1024);
  std::optional<Clock::time_point> lastRead;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // A return of 0 means the sender's shutdown arrived after all its data. This is the normal
    // end.
    if (n == 0) break;
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        finishUp(fd, errnoText("recv"));
        return;
      }
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 100);
      if (abort_) {
        finishUp(fd, "aborted");
        return;
      }
      continue;
    }
    const auto now = Clock::now();
    // Gaps are measured only between reads, so the wait for the first byte does not count.
    if (lastRead && now - *lastRead > longestGap) longestGap = now - *lastRead;
    lastRead = now;
    // Comparison stops at the first mismatch, but later bytes are still counted in received.
    for (ssize_t i = 0; i < n && intact; ++i) {
      if (buffer[static_cast<std::size_t>(i)] !=
          patternByte(received + static_cast<std::uint64_t>(i)))
        intact = false;
    }
    received += static_cast<std::uint64_t>(n);
    {
      // The value is written under mutex_ so that waitReceived's predicate cannot miss the notify
      // that follows.
      std::lock_guard lock(mutex_);
      received_ = received;
    }
    changed_.notify_all();
  }
  finishUp(fd, {});
}

// Returns true only when `bytes` arrived. If the receiver ended short (say at 500 kB of 1 MB
// asked), it returns false at once instead of waiting out the timeout.
bool TcpTransfer::waitReceived(std::uint64_t bytes, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return received_ >= bytes || receiverDone_; }) &&
         received_ >= bytes;
}

// Only sets the flag. The sender completes its current chunk, shuts down writing and closes.
void TcpTransfer::finish() {
  stop_ = true;
}

// Whether or not the ends finished in time, both are aborted and joined, so the copy of result_ is
// final. finished reports whether both ended before the timeout.
TcpTransfer::Result TcpTransfer::wait(std::chrono::milliseconds timeout) {
  bool ended = false;
  {
    std::unique_lock lock(mutex_);
    ended = changed_.wait_for(lock, timeout, [&] { return senderDone_ && receiverDone_; });
    if (!ended && result_.error.empty()) result_.error = "the transfer did not end in time";
  }
  abort_ = true;
  if (sender_.joinable()) sender_.join();
  if (receiver_.joinable()) receiver_.join();
  std::lock_guard lock(mutex_);
  Result result = result_;
  result.finished = ended;
  return result;
}

}  // namespace harbrix::netns
