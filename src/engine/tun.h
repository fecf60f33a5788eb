#pragma once
// The packet-device seam: where the engine reads the IP packets it must
// encrypt and writes the IP packets it decrypted. The Linux TUN device is one
// implementation (linux_tun.h); the tests' in-memory one is ChannelTun
// (tests/support/engine/channel_tun.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace harbrix::engine {

// Room the engine leaves in front of every packet it hands to, or asks from, a
// Tun. An implementation may use these bytes freely (for a virtio-net header
// when it runs the device with IFF_VNET_HDR, say); the engine never reads them.
inline constexpr std::size_t kTunHeadroom = 32;

// Largest IP packet the engine handles (the IPv4/IPv6 total-length limit).
inline constexpr std::size_t kMaxPacketSize = 65535;

class Tun {
 public:
  virtual ~Tun() = default;

  // Blocks until at least one packet is available, then reads up to
  // bufs.size() of them: packet i is written to bufs[i] starting at `offset`
  // (offset >= kTunHeadroom is always given by the engine, and every buffer
  // has room for offset + kMaxPacketSize bytes) and its length stored in
  // sizes[i] (sizes.size() == bufs.size()). Returns the number of packets
  // read (>= 1), or a negative errno: -EBADF once close() was called (never
  // blocks again after that); any other negative value is transient and the
  // engine simply reads again. Every packet is one whole IP packet (an
  // implementation that receives offloaded super-packets splits them).
  // Called from one engine thread at a time.
  virtual int read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                   std::size_t offset) = 0;

  // Writes bufs.size() IP packets; packet i is bufs[i].subspan(offset) (the
  // offset bytes in front of it are scratch space for the implementation).
  // Returns the number of packets written, or a negative errno (-EBADF after
  // close()). A packet the device refuses is dropped, not retried. Called
  // from one engine thread at a time, possibly concurrently with read().
  virtual int write(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset) = 0;

  // The device's MTU in bytes (the largest packet it reads or accepts).
  virtual int mtu() const = 0;

  // Most packets read() returns at once; the engine sizes its batches by it.
  virtual std::size_t batchSize() const = 0;

  // Unblocks a blocked read() and makes every later read()/write() return
  // -EBADF. Idempotent, callable from any thread.
  virtual void close() = 0;

  // For Device::waitIdle(). drained(): every packet offered to the engine has
  // been returned by read(), and read() was called again since (so the engine
  // is done with, or has handed on, what the previous call returned).
  // onDrained(): `wake` is to be called, under none of the Tun's own locks,
  // whenever drained() may have become true; the Device sets it once, before
  // its first read(). A device that cannot tell (the Linux one) keeps these
  // defaults, and waitIdle() then covers the engine's own threads only.
  virtual bool drained() const { return true; }
  virtual void onDrained(std::function<void()> wake) { (void)wake; }
};

}  // namespace harbrix::engine
