#pragma once
// In-memory UDP for tests: a ChannelNetwork delivers datagrams between the
// ChannelBinds made from it, by endpoint. Tests can watch every datagram on
// the "wire", drop some, and inject their own.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine/bind.h"

namespace harbrix::engine {

class ChannelNetwork : public std::enable_shared_from_this<ChannelNetwork> {
 public:
  struct Datagram {
    Endpoint from;
    Endpoint to;
    std::vector<std::uint8_t> bytes;
  };
  // Sees every datagram sent; returning false drops it.
  using Tap = std::function<bool(const Datagram&)>;

  static std::shared_ptr<ChannelNetwork> create();

  // A Bind whose sockets live on `address` (its port is ignored).
  std::unique_ptr<Bind> makeBind(const Endpoint& address);

  void setTap(Tap tap);
  // How many datagrams have reached a socket so far (sent or injected). Two
  // devices that are both idle, with no delivery in between, stay idle.
  std::uint64_t deliveries() const;
  // Delivers a datagram as if `from` had sent it (`copies` times, all at
  // once: a burst); false when nobody listens.
  bool inject(const Endpoint& from, const Endpoint& to, std::span<const std::uint8_t> bytes,
              std::size_t copies = 1);

 private:
  friend class ChannelBind;
  struct Socket {
    std::deque<Datagram> queue;
    bool closed = false;
    bool handedOut = false;      // the last receive returned datagrams
    std::function<void()> wake;  // set at open, then read-only
  };
  ChannelNetwork() = default;
  bool deliverLocked(Datagram datagram);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t deliveries_ = 0;
  std::map<std::pair<std::array<std::uint8_t, 17>, std::uint16_t>, std::shared_ptr<Socket>>
      sockets_;
  std::uint16_t nextPort_ = 40000;
  Tap tap_;
};

class ChannelBind final : public Bind {
 public:
  ChannelBind(std::shared_ptr<ChannelNetwork> network, Endpoint address)
      : network_(std::move(network)), address_(address) {}
  ~ChannelBind() override { close(); }
  int open(std::uint16_t port, std::uint16_t& actualPort, std::vector<ReceiveFunc>& fns) override;
  int close() override;
  int setMark(std::uint32_t mark) override;
  int send(std::span<const std::span<const std::uint8_t>> bufs, const Endpoint& to) override;
  std::size_t batchSize() const override { return 32; }
  bool drained() const override;
  void onDrained(std::function<void()> wake) override;

  std::uint32_t mark() const { return mark_; }

 private:
  std::shared_ptr<ChannelNetwork> network_;
  Endpoint address_;  // guarded by network_->mutex_
  std::shared_ptr<ChannelNetwork::Socket> socket_;
  std::function<void()> wake_;  // guarded by network_->mutex_
  std::atomic<std::uint32_t> mark_{0};
};

}  // namespace harbrix::engine
