#include "engine/linux_bind.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace harbrix::engine {

struct LinuxBind::Socket {
  UniqueFd fd;
  UniqueFd wakeFd;
  std::atomic<bool> closed{false};
  // Cleared when the route refuses UDP segmentation offload (EIO).
  std::atomic<bool> gso{true};
  // Set when the system merges received runs of datagrams (UDP_GRO).
  bool gro = false;

  // Releases the port at once, although receivers may still hold this
  // Socket: the descriptor number is kept (pointing at /dev/null) so no
  // racing receiver can reach a reused descriptor, while the socket itself
  // closes as soon as a receiver still polling it wakes up.
  void shutdown() {
    if (closed.exchange(true)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wakeFd.get(), &one, sizeof one);
    const UniqueFd placeholder(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (placeholder) ::dup3(placeholder.get(), fd.get(), O_CLOEXEC);
  }
};

namespace {

// Kernel limits of one UDP GSO send: 64 segments (older kernels) and one
// IP packet's worth of payload.
constexpr std::size_t kMaxGsoSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65000;
// Room in the socket buffers for a burst of full batches on every thread.
constexpr int kSocketBufferBytes = 7 << 20;

void growBuffers(int fd) {
  const int size = kSocketBufferBytes;
  // FORCE works for root and ignores the system's ceiling; the plain option
  // is the best an unprivileged process can do, and would shrink a buffer
  // that someone privileged already made larger (the system reports twice
  // the size asked for).
  for (const auto& [option, forced] :
       {std::pair{SO_RCVBUF, SO_RCVBUFFORCE}, std::pair{SO_SNDBUF, SO_SNDBUFFORCE}}) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) == 0) continue;
    int current = 0;
    socklen_t length = sizeof current;
    if (::getsockopt(fd, SOL_SOCKET, option, &current, &length) == 0 && current >= size) continue;
    ::setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
  }
}

int socketOption(int fd, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

// A socket of `family` from `source`, when it has a UDP one; else a new one.
UniqueFd udpSocket(int family, const LinuxBind::SocketSource& source) {
  if (source) {
    UniqueFd given = source(family);
    if (given && socketOption(given.get(), SO_DOMAIN) == family &&
        socketOption(given.get(), SO_TYPE) == SOCK_DGRAM &&
        socketOption(given.get(), SO_PROTOCOL) == IPPROTO_UDP)
      return given;
  }
  return UniqueFd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

// A socket of `family` bound to `port`; none and a negative errno in
// `error` on failure.
UniqueFd bindSocket(int family, std::uint16_t port, std::uint32_t mark,
                    const LinuxBind::SocketSource& source, std::uint16_t& boundPort, int& error) {
  error = 0;
  UniqueFd socket = udpSocket(family, source);
  const int fd = socket.get();
  auto fail = [&error] {
    error = -errno;
    return UniqueFd();
  };
  if (!socket) return fail();
  if (family == AF_INET6) {
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return fail();
  }
  if (mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return fail();
  growBuffers(fd);
  Endpoint any;  // the family's unspecified address
  any.v6 = family == AF_INET6;
  any.port = port;
  sockaddr_storage address;
  socklen_t length = any.toSockaddr(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return fail();
  length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail();
  const auto bound = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&address));
  boundPort = bound ? bound->port : port;
  return socket;
}

// The receiving side of one socket; used by one engine thread at a time.
//
// With UDP_GRO the system hands over runs of datagrams of one flow as one
// message (all of gsoSize bytes, the last possibly shorter); they are split
// back into one buffer each. The number of messages asked for adapts to the
// run lengths seen, so that a batch's datagrams normally fit the caller's
// buffers; what does not fit waits in `pending_` for the next call.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<LinuxBind::Socket> socket) : socket_(std::move(socket)) {}

  int operator()(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                 std::span<Endpoint> sources) {
    if (socket_->closed.load(std::memory_order_relaxed)) return -EBADF;
    const std::size_t n = std::min({bufs.size(), sizes.size(), sources.size(), LinuxBind::kBatch});
    if (n == 0) return -EINVAL;
    if (!pending_.empty()) return deliverPending(bufs, sizes, sources, n);
    for (;;) {
      const std::size_t asked = socket_->gro ? std::clamp<std::size_t>(n / runLength_, 1, n) : n;
      prepare(bufs, asked);
      // Try first and wait only when nothing is queued: under load this
      // is one system call per batch.
      const int r =
          ::recvmmsg(socket_->fd.get(), msgs_, static_cast<unsigned>(asked), MSG_DONTWAIT, nullptr);
      if (r > 0) {
        const std::size_t out = spread(bufs, sizes, sources, n, static_cast<std::size_t>(r));
        if (out > 0) return static_cast<int>(out);
        if (!pending_.empty()) return deliverPending(bufs, sizes, sources, n);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (socket_->closed.load(std::memory_order_relaxed)) return -EBADF;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
      pollfd fds[2] = {{socket_->fd.get(), POLLIN, 0}, {socket_->wakeFd.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return -errno;
      if (socket_->closed.load(std::memory_order_relaxed)) return -EBADF;
    }
  }

 private:
  struct Message {
    std::size_t length = 0;
    std::size_t segment = 0;  // bytes per datagram
    std::size_t count = 0;    // datagrams, 0 = dropped
    Endpoint source;
  };
  struct Pending {
    std::vector<std::uint8_t> data;
    std::size_t segment = 0;
    std::size_t next = 0;  // offset of the next datagram
    Endpoint source;
  };

  void prepare(std::span<const std::span<std::uint8_t>> bufs, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      iovs_[i] = {bufs[i].data(), bufs[i].size()};
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_iov = &iovs_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      msgs_[i].msg_hdr.msg_name = &names_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof names_[i];
      if (socket_->gro) {
        msgs_[i].msg_hdr.msg_control = control_[i];
        msgs_[i].msg_hdr.msg_controllen = sizeof control_[i];
      }
    }
  }

  Message inspect(std::size_t i) {
    Message m;
    const msghdr& h = msgs_[i].msg_hdr;
    m.length = msgs_[i].msg_len;
    if (h.msg_flags & MSG_TRUNC) return m;
    auto source = Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&names_[i]));
    if (!source) return m;
    m.source = *source;
    m.segment = m.length;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
          c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0 && static_cast<std::size_t>(size) < m.length)
          m.segment = static_cast<std::size_t>(size);
      }
    }
    m.count = m.length == 0 ? 1 : (m.length + m.segment - 1) / m.segment;
    return m;
  }

  // Lays the datagrams of r messages out one per buffer. Dropped messages
  // are squeezed out first (moving later ones forward); then it works from
  // the last message backwards: message i lies in bufs[i] and its datagrams
  // go to bufs[start_i ...] with start_i >= i, so nothing is overwritten
  // before it was moved.
  std::size_t spread(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                     std::span<Endpoint> sources, std::size_t n, std::size_t r) {
    std::size_t total = 0;
    std::size_t fitting = 0;
    std::size_t longest = 1;
    for (std::size_t i = 0; i < r; ++i) {
      messages_[i] = inspect(i);
      longest = std::max(longest, messages_[i].count);
      if (fitting == i && total + messages_[i].count <= n) {
        total += messages_[i].count;
        ++fitting;
      }
    }
    runLength_ = longest;
    // What does not fit waits, in order, for the next call.
    for (std::size_t i = fitting; i < r; ++i) {
      if (messages_[i].count == 0) continue;
      pending_.push_back(
          {std::vector<std::uint8_t>(bufs[i].begin(),
                                     bufs[i].begin() + static_cast<long>(messages_[i].length)),
           messages_[i].segment, 0, messages_[i].source});
    }
    // Without this a dropped message would pull the next ones' datagrams
    // into buffers still holding datagrams not yet moved.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < fitting; ++i) {
      if (messages_[i].count == 0) continue;
      if (kept != i) {
        if (messages_[i].length > bufs[kept].size()) {
          total -= messages_[i].count;
          continue;
        }
        std::memmove(bufs[kept].data(), bufs[i].data(), messages_[i].length);
        messages_[kept] = messages_[i];
      }
      ++kept;
    }
    fitting = kept;
    std::size_t start = total;
    for (std::size_t i = fitting; i-- > 0;) {
      const Message& m = messages_[i];
      start -= m.count;
      // Later datagrams first: the first one may stay where it is.
      for (std::size_t k = m.count; k-- > 0;) {
        const std::size_t offset = k * m.segment;
        const std::size_t length = std::min(m.segment, m.length - offset);
        if (start + k != i || offset != 0)
          std::memmove(bufs[start + k].data(), bufs[i].data() + offset, length);
        sizes[start + k] = length;
        sources[start + k] = m.source;
      }
    }
    return total;
  }

  int deliverPending(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                     std::span<Endpoint> sources, std::size_t n) {
    std::size_t out = 0;
    while (out < n && !pending_.empty()) {
      Pending& p = pending_.front();
      const std::size_t length = std::min(p.segment, p.data.size() - p.next);
      std::memcpy(bufs[out].data(), p.data.data() + p.next, length);
      sizes[out] = length;
      sources[out] = p.source;
      ++out;
      p.next += length;
      if (p.next >= p.data.size()) pending_.pop_front();
    }
    return static_cast<int>(out);
  }

  std::shared_ptr<LinuxBind::Socket> socket_;
  std::size_t runLength_ = 1;
  std::deque<Pending> pending_;
  mmsghdr msgs_[LinuxBind::kBatch];
  iovec iovs_[LinuxBind::kBatch];
  sockaddr_storage names_[LinuxBind::kBatch];
  alignas(cmsghdr) std::uint8_t control_[LinuxBind::kBatch][CMSG_SPACE(sizeof(int))];
  Message messages_[LinuxBind::kBatch];
};

// Sends `bufs` on `socket`, grouping runs of equal sizes into GSO sends.
int sendOn(LinuxBind::Socket& socket, std::span<const std::span<const std::uint8_t>> bufs,
           const Endpoint& to) {
  sockaddr_storage address;
  const socklen_t addressLength = to.toSockaddr(address);
  constexpr std::size_t kControlSpace = CMSG_SPACE(sizeof(std::uint16_t));
  mmsghdr msgs[LinuxBind::kBatch];
  iovec iovs[LinuxBind::kBatch];
  alignas(cmsghdr) std::uint8_t control[LinuxBind::kBatch][kControlSpace];

  std::size_t next = 0;
  while (next < bufs.size()) {
    const bool gso = socket.gso.load(std::memory_order_relaxed);
    // Fill up to kBatch datagrams into as many messages as needed.
    std::size_t messages = 0;
    std::size_t datagrams = 0;
    std::size_t i = next;
    while (i < bufs.size() && datagrams < LinuxBind::kBatch) {
      mmsghdr& m = msgs[messages];
      m = {};
      m.msg_hdr.msg_name = &address;
      m.msg_hdr.msg_namelen = addressLength;
      m.msg_hdr.msg_iov = &iovs[datagrams];
      const std::size_t segment = bufs[i].size();
      std::size_t run = 0;
      std::size_t bytes = 0;
      // A run: equal sizes, the last one may be shorter and then ends it.
      while (i < bufs.size() && datagrams < LinuxBind::kBatch && (run == 0 || gso)) {
        const std::size_t size = bufs[i].size();
        if (run > 0 && (size > segment || run == kMaxGsoSegments || bytes + size > kMaxGsoBytes))
          break;
        iovs[datagrams++] = {const_cast<std::uint8_t*>(bufs[i].data()), size};
        bytes += size;
        ++run;
        ++i;
        if (size < segment || segment == 0) break;
      }
      m.msg_hdr.msg_iovlen = run;
      if (run > 1) {
        m.msg_hdr.msg_control = control[messages];
        m.msg_hdr.msg_controllen = kControlSpace;
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size16 = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(c), &size16, sizeof size16);
      }
      ++messages;
    }

    const int sent = ::sendmmsg(socket.fd.get(), msgs, static_cast<unsigned>(messages), 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // A segment larger than the path MTU cannot be segmented (EINVAL, or
      // EMSGSIZE on newer kernels) while a plain send of it is fragmented:
      // dropping the batch would black-hole every full-size packet.
      if (gso && (errno == EIO || errno == EINVAL || errno == EMSGSIZE || errno == EOPNOTSUPP) &&
          datagrams > messages) {
        socket.gso.store(false,
                         std::memory_order_relaxed);  // this path cannot segment: plain from now on
        continue;
      }
      return -errno;
    }
    for (int m = 0; m < sent; ++m) next += msgs[m].msg_hdr.msg_iovlen;
  }
  return 0;
}

}  // namespace

LinuxBind::LinuxBind(SocketSource source) : source_(std::move(source)) {}

LinuxBind::~LinuxBind() {
  close();
}

int LinuxBind::open(std::uint16_t port, std::uint16_t& actualPort, std::vector<ReceiveFunc>& fns) {
  std::unique_lock lock(mutex_);
  if (v4_ || v6_) return -EBUSY;
  // With port 0 the IPv4 socket picks a port the IPv6 side may find taken:
  // try a few ports before giving up.
  // A fixed port may still be held for a moment by the sockets of a
  // previous open(): a receiver that was polling them lets go when it wakes.
  int result = -EADDRINUSE;
  for (int attempt = 0; attempt < 10 && result == -EADDRINUSE; ++attempt) {
    if (attempt > 0 && port != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    result = openLocked(port, actualPort, fns);
  }
  return result;
}

int LinuxBind::openLocked(std::uint16_t port, std::uint16_t& actualPort,
                          std::vector<ReceiveFunc>& fns) {
  auto make = [](UniqueFd fd) {
    auto socket = std::make_shared<Socket>();
    const int one = 1;
    socket->gro = ::setsockopt(fd.get(), SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
    socket->fd = std::move(fd);
    socket->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return socket;
  };
  std::uint16_t bound = 0;
  int error = 0;
  UniqueFd fd4 = bindSocket(AF_INET, port, mark_, source_, bound, error);
  std::shared_ptr<Socket> v4;
  if (fd4) {
    v4 = make(std::move(fd4));
    port = bound;
  } else if (error != -EAFNOSUPPORT) {
    return error;
  }
  UniqueFd fd6 = bindSocket(AF_INET6, port, mark_, source_, bound, error);
  std::shared_ptr<Socket> v6;
  if (fd6) {
    v6 = make(std::move(fd6));
    if (!v4) port = bound;
  } else if (error != -EAFNOSUPPORT && error != -EADDRNOTAVAIL) {
    return error;  // v4 (if any) is closed by its destructor
  }
  if (!v4 && !v6) return -EAFNOSUPPORT;
  if ((v4 && !v4->wakeFd) || (v6 && !v6->wakeFd)) return -EMFILE;

  v4_ = v4;
  v6_ = v6;
  actualPort = port;
  fns.clear();
  for (const auto& socket : {v4, v6}) {
    if (!socket) continue;
    auto receiver = std::make_shared<Receiver>(socket);
    fns.emplace_back(
        [receiver](std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                   std::span<Endpoint> sources) { return (*receiver)(bufs, sizes, sources); });
  }
  return 0;
}

int LinuxBind::close() {
  std::unique_lock lock(mutex_);
  for (auto* socket : {&v4_, &v6_}) {
    if (*socket) (*socket)->shutdown();
    socket->reset();
  }
  return 0;
}

int LinuxBind::setMark(std::uint32_t mark) {
  std::unique_lock lock(mutex_);
  mark_ = mark;
  for (const auto& socket : {v4_, v6_}) {
    if (socket && ::setsockopt(socket->fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
      return -errno;
  }
  return 0;
}

int LinuxBind::send(std::span<const std::span<const std::uint8_t>> bufs, const Endpoint& to) {
  std::shared_lock lock(mutex_);
  if (!v4_ && !v6_) return -EBADF;
  Socket* socket = to.v6 ? v6_.get() : v4_.get();
  if (!socket) return -EAFNOSUPPORT;
  if (bufs.empty()) return 0;
  return sendOn(*socket, bufs, to);
}

}  // namespace harbrix::engine
