/*
 * In-memory datagram network for tests. ChannelNetwork maps family, address and port to a socket
 * queue, all under one mutex and condition variable. ChannelBind registers a socket on open and
 * hands the engine a receive function that blocks until a datagram arrives or the socket closes.
 * send passes each datagram through an optional tap that may drop it, then queues it at the
 * target; inject queues directly. drained and the onDrained wake callback tell a test when the
 * engine has taken and finished everything queued.
 */
#include "channel_bind.h"

#include <cerrno>
#include <cstring>

namespace harbrix::engine {
namespace {

// The key is a family byte followed by all 16 address bytes, paired with the port, so the same
// address and port under v4 and v6 are separate sockets.
std::pair<std::array<std::uint8_t, 17>, std::uint16_t> keyOf(const Endpoint& e) {
  std::array<std::uint8_t, 17> k{};
  k[0] = e.v6 ? 6 : 4;
  std::memcpy(k.data() + 1, e.address.data(), 16);
  return {k, e.port};
}

}  // namespace

std::shared_ptr<ChannelNetwork> ChannelNetwork::create() {
  // shared_from_this in makeBind needs the network already owned by a shared_ptr, which create
  // provides.
  return std::shared_ptr<ChannelNetwork>(new ChannelNetwork());
}

std::unique_ptr<Bind> ChannelNetwork::makeBind(const Endpoint& address) {
  // Each bind holds a shared_ptr to the network, keeping it alive as long as any bind exists.
  return std::make_unique<ChannelBind>(shared_from_this(), address);
}

void ChannelNetwork::setTap(Tap tap) {
  std::lock_guard lock(mutex_);
  tap_ = std::move(tap);
}

std::uint64_t ChannelNetwork::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

bool ChannelNetwork::inject(const Endpoint& from, const Endpoint& to,
                            std::span<const std::uint8_t> bytes, std::size_t copies) {
  std::lock_guard lock(mutex_);
  bool delivered = false;
  // Queues copies identical datagrams without running the tap, and returns whether the last one
  // was delivered.
  for (std::size_t k = 0; k < copies; ++k)
    delivered = deliverLocked(Datagram{from, to, {bytes.begin(), bytes.end()}});
  return delivered;
}

// Caller must hold mutex_. A datagram to an unknown or closed address is dropped with false.
// Otherwise it is queued and counted, and all waiters wake, each checking its own queue.
bool ChannelNetwork::deliverLocked(Datagram datagram) {
  auto it = sockets_.find(keyOf(datagram.to));
  if (it == sockets_.end() || it->second->closed) return false;
  it->second->queue.push_back(std::move(datagram));
  ++deliveries_;
  cv_.notify_all();
  return true;
}

int ChannelBind::open(std::uint16_t port, std::uint16_t& actualPort,
                      std::vector<ReceiveFunc>& fns) {
  std::lock_guard lock(network_->mutex_);
  // A bind opens at most once until close; a second open returns -EBUSY.
  if (socket_) return -EBUSY;
  Endpoint local = address_;
  if (port == 0) {
    // Port 0 takes the next free port from nextPort_, skipping ports in use; after 65535 the
    // counter wraps back to 40000 rather than 0.
    do {
      local.port = network_->nextPort_++;
      if (network_->nextPort_ == 0) network_->nextPort_ = 40000;
    } while (network_->sockets_.count(keyOf(local)) != 0);
  } else {
    local.port = port;
    if (network_->sockets_.count(keyOf(local)) != 0) return -EADDRINUSE;
  }
  socket_ = std::make_shared<ChannelNetwork::Socket>();
  // wake_ is copied into the socket only here, so onDrained must be called before open to take
  // effect.
  socket_->wake = wake_;
  network_->sockets_[keyOf(local)] = socket_;
  address_ = local;
  actualPort = local.port;
  // The receive function captures the network and socket by shared_ptr, so it stays valid after
  // close resets socket_ and then returns -EBADF.
  auto network = network_;
  auto socket = socket_;
  fns.clear();
  fns.emplace_back([network, socket](std::span<const std::span<std::uint8_t>> bufs,
                                     std::span<std::size_t> sizes, std::span<Endpoint> sources) {
    std::unique_lock lock(network->mutex_);
    socket->handedOut = false;  // the engine is done with the previous ones
    // Before blocking on an empty queue, the wake callback runs with the lock released, so it may
    // call back into the network without deadlocking.
    if (socket->queue.empty() && !socket->closed && socket->wake) {
      lock.unlock();
      socket->wake();
      lock.lock();
    }
    network->cv_.wait(lock, [&] { return socket->closed || !socket->queue.empty(); });
    // Close wins over queued data: a closed socket returns -EBADF even if datagrams remain.
    if (socket->closed) return -EBADF;
    int n = 0;
    while (!socket->queue.empty() && static_cast<std::size_t>(n) < bufs.size()) {
      auto& d = socket->queue.front();
      // A datagram larger than its buffer is popped without being copied, so it is lost and takes
      // no slot.
      if (d.bytes.size() <= bufs[n].size()) {
        std::memcpy(bufs[n].data(), d.bytes.data(), d.bytes.size());
        sizes[n] = d.bytes.size();
        sources[n] = d.from;
        ++n;
      }
      socket->queue.pop_front();
    }
    // handedOut stays true until the next receive call, so drained() is false while the engine may
    // still be handling this batch; -EAGAIN means every datagram taken was too large.
    socket->handedOut = n > 0;
    return n > 0 ? n : -EAGAIN;
  });
  return 0;
}

int ChannelBind::close() {
  std::lock_guard lock(network_->mutex_);
  // Closing an unopened or already closed bind does nothing.
  if (!socket_) return 0;
  // Marking the socket closed before notify_all makes any receiver blocked on it return -EBADF
  // once woken.
  socket_->closed = true;
  network_->sockets_.erase(keyOf(address_));
  socket_.reset();
  network_->cv_.notify_all();
  return 0;
}

bool ChannelBind::drained() const {
  std::lock_guard lock(network_->mutex_);
  // Drained when never opened or already closed, or when the queue is empty and the last receive
  // handed nothing out.
  return !socket_ || (socket_->queue.empty() && !socket_->handedOut);
}

void ChannelBind::onDrained(std::function<void()> wake) {
  std::lock_guard lock(network_->mutex_);
  wake_ = std::move(wake);
}

int ChannelBind::setMark(std::uint32_t mark) {
  // The mark is only stored.
  mark_ = mark;
  return 0;
}

int ChannelBind::send(std::span<const std::span<const std::uint8_t>> bufs, const Endpoint& to) {
  ChannelNetwork::Tap tap;
  Endpoint from;
  {
    std::lock_guard lock(network_->mutex_);
    // The tap and source address are copied under the lock, so a concurrent setTap or close cannot
    // change them partway through the send.
    if (!socket_) return -EBADF;
    tap = network_->tap_;
    from = address_;
  }
  // The tap runs unlocked so that it may inject or inspect freely.
  for (auto buf : bufs) {
    ChannelNetwork::Datagram d{from, to, {buf.begin(), buf.end()}};
    // A tap returning false drops the datagram. The lock is retaken for each delivery, and send
    // returns 0 even when no socket listens at to.
    if (tap && !tap(d)) continue;
    std::lock_guard lock(network_->mutex_);
    network_->deliverLocked(std::move(d));
  }
  return 0;
}

}  // namespace harbrix::engine
