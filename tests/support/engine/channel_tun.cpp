/*
 * Implements the in-memory Tun over a TunLink. inject() fills toEngine_, which ChannelTun::read()
 * empties; write() fills fromEngine_, which takeWritten() empties. All of it runs under one mutex,
 * with one condition variable woken on every change. close() sets closed_, which ends a blocked
 * read() with -EBADF. handedOut_ and the wake_ callback let drained() tell when the engine has
 * finished with every injected packet.
 */
#include "channel_tun.h"

#include <cerrno>
#include <cstring>

namespace harbrix::engine {

std::shared_ptr<TunLink> TunLink::create(int mtu, std::size_t batch) {
  // A batch of zero becomes one, so batchSize() never reports zero.
  return std::shared_ptr<TunLink>(new TunLink(mtu, batch == 0 ? 1 : batch));
}

std::unique_ptr<Tun> TunLink::makeTun() {
  return std::make_unique<ChannelTun>(shared_from_this());
}

void TunLink::inject(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  toEngine_.emplace_back(packet.begin(), packet.end());
  cv_.notify_all();
}

std::optional<std::vector<std::uint8_t>> TunLink::takeWritten(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, wait, [&] { return !fromEngine_.empty(); })) return std::nullopt;
  auto packet = std::move(fromEngine_.front());
  fromEngine_.pop_front();
  return packet;
}

std::size_t TunLink::writtenCount() const {
  std::lock_guard lock(mutex_);
  return writtenTotal_;
}

bool TunLink::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

int ChannelTun::read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                     std::size_t offset) {
  std::unique_lock lock(link_->mutex_);
  // Called again: the engine has finished with the previous packets.
  link_->handedOut_ = false;
  // Before sleeping on an empty queue, a copy of wake_ runs with the mutex released, so the
  // callback can call back into the link (drained(), for one) without deadlocking on the same
  // mutex.
  if (link_->toEngine_.empty() && !link_->closed_ && link_->wake_) {
    auto wake = link_->wake_;
    lock.unlock();
    wake();
    lock.lock();
  }
  link_->cv_.wait(lock, [&] { return link_->closed_ || !link_->toEngine_.empty(); });
  if (link_->closed_) return -EBADF;
  int n = 0;
  while (!link_->toEngine_.empty() && static_cast<std::size_t>(n) < bufs.size()) {
    auto& packet = link_->toEngine_.front();
    auto buf = bufs[n];
    // A packet that does not fit after offset is dropped without using a slot. For example, with
    // offset 16 and a 1500-byte buffer, packets up to 1484 bytes fit.
    if (offset + packet.size() <= buf.size()) {
      std::memcpy(buf.data() + offset, packet.data(), packet.size());
      sizes[n] = packet.size();
      ++n;
    }
    link_->toEngine_.pop_front();
  }
  link_->handedOut_ = n > 0;
  // -EAGAIN is returned when every queued packet was dropped as too large, so nothing was handed
  // out.
  return n > 0 ? n : -EAGAIN;
}

int ChannelTun::write(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset) {
  std::lock_guard lock(link_->mutex_);
  if (link_->closed_) return -EBADF;
  for (auto buf : bufs) {
    // Skipped buffers still count in the returned number, since it is bufs.size().
    if (buf.size() < offset) continue;
    link_->fromEngine_.emplace_back(buf.begin() + static_cast<std::ptrdiff_t>(offset), buf.end());
    ++link_->writtenTotal_;
  }
  link_->cv_.notify_all();
  return static_cast<int>(bufs.size());
}

void ChannelTun::close() {
  std::lock_guard lock(link_->mutex_);
  link_->closed_ = true;
  link_->wake_ = nullptr;  // it reaches into the device, which may go now
  link_->cv_.notify_all();
}

bool ChannelTun::drained() const {
  std::lock_guard lock(link_->mutex_);
  return link_->closed_ || (link_->toEngine_.empty() && !link_->handedOut_);
}

void ChannelTun::onDrained(std::function<void()> wake) {
  std::lock_guard lock(link_->mutex_);
  link_->wake_ = std::move(wake);
}

}  // namespace harbrix::engine
