#pragma once
// The Tun seam on a Linux TUN device (/dev/net/tun, IFF_TUN | IFF_NO_PI).
//
// When the device runs with IFF_VNET_HDR (always when created here, and when
// an adopted descriptor was opened that way) TCP segmentation offload is
// switched on: the system hands over 64 KiB TCP super-packets, which read()
// cuts into MTU-sized packets, and write() merges consecutive segments of one
// TCP flow back into super-packets. Both save most of the per-packet system
// calls and stack work; the engine only ever sees ordinary IP packets.
//
// Threads: read() from one thread, write() from one (possibly another)
// thread, mtu()/batchSize()/close() from any.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/linux_tun_offload.h"
#include "engine/tun.h"
#include "shared/unique_fd.h"

namespace harbrix::engine {

class LinuxTun final : public Tun {
 public:
  struct Options {
    int mtu = 1420;        // set on a created interface; 0 leaves the system's
    bool offloads = true;  // IFF_VNET_HDR with TSO, when the system allows it
  };

  // Creates the interface `name` (at most 15 bytes) in the current network
  // namespace, not yet up. Returns nothing and a negative errno in `error`
  // on failure (-EBUSY when the name is taken by another device).
  static std::unique_ptr<LinuxTun> create(const std::string& name, const Options& options,
                                          int& error);

  // Takes over an open TUN descriptor that someone else
  // created, e.g. a VPN service that passed it over a Unix socket. It must be
  // an IFF_TUN | IFF_NO_PI device; -EINVAL otherwise.
  static std::unique_ptr<LinuxTun> adopt(UniqueFd fd, int& error);

  ~LinuxTun() override;

  // The interface's name as the system reports it.
  const std::string& name() const { return name_; }
  // True when reads may deliver super-packets (and writes merge them).
  bool offloads() const { return offloads_; }

  int read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
           std::size_t offset) override;
  int write(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset) override;
  int mtu() const override;
  std::size_t batchSize() const override { return 128; }
  void close() override;

 private:
  LinuxTun(UniqueFd fd, std::string name, bool vnet, bool offloads, int mtu);
  // Cuts the packet in raw_ (after its virtio-net header) into bufs from
  // index n on; leftovers stay in segmenter_ for the next read().
  void deliverRaw(std::size_t rawLength, std::span<const std::span<std::uint8_t>> bufs,
                  std::span<std::size_t> sizes, std::size_t offset, std::size_t& n);
  void drainSegments(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                     std::size_t offset, std::size_t& n);
  int writeVnet(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset);
  bool waitReadable();

  const UniqueFd fd_;
  const UniqueFd wakeFd_;
  const UniqueFd controlFd_;  // a datagram socket for interface ioctls
  const std::string name_;
  const bool vnet_;
  const bool offloads_;
  mutable std::atomic<int> mtu_;
  std::atomic<bool> closed_{false};

  // Reader state (one reader at a time).
  std::vector<std::uint8_t> raw_;
  TcpSegmenter segmenter_;
  // Writer state (one writer at a time).
  std::vector<std::uint8_t> merged_;
  TcpCoalescer coalescer_;
};

}  // namespace harbrix::engine
