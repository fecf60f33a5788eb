#pragma once
// In-memory Tun for tests (of the engine and of its users): a TunLink is the
// test's side of the device, makeTun() the engine's side.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/tun.h"

namespace harbrix::engine {

class TunLink : public std::enable_shared_from_this<TunLink> {
 public:
  static std::shared_ptr<TunLink> create(int mtu = 1420, std::size_t batch = 32);

  // The engine's side; the Tun keeps the link alive.
  std::unique_ptr<Tun> makeTun();

  // A packet that the system sends into the tunnel (the engine will read it).
  void inject(std::span<const std::uint8_t> packet);
  // Next packet the engine wrote to the device, waiting at most `wait` (real
  // time); nothing when none came.
  std::optional<std::vector<std::uint8_t>> takeWritten(std::chrono::milliseconds wait);
  std::size_t writtenCount() const;
  bool closed() const;

 private:
  friend class ChannelTun;
  TunLink(int mtu, std::size_t batch) : mtu_(mtu), batch_(batch) {}

  const int mtu_;
  const std::size_t batch_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> toEngine_;
  std::deque<std::vector<std::uint8_t>> fromEngine_;
  std::size_t writtenTotal_ = 0;
  bool closed_ = false;
  bool handedOut_ = false;  // the last read() returned packets
  std::function<void()> wake_;
};

class ChannelTun final : public Tun {
 public:
  explicit ChannelTun(std::shared_ptr<TunLink> link) : link_(std::move(link)) {}
  ~ChannelTun() override { close(); }
  int read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
           std::size_t offset) override;
  int write(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset) override;
  int mtu() const override { return link_->mtu_; }
  std::size_t batchSize() const override { return link_->batch_; }
  void close() override;
  bool drained() const override;
  void onDrained(std::function<void()> wake) override;

 private:
  std::shared_ptr<TunLink> link_;
};

}  // namespace harbrix::engine
