#pragma once
// The UDP seam: where the engine sends and receives its datagrams. The Linux
// sockets are one implementation (linux_bind.h); the tests' in-memory one is
// ChannelBind (tests/support/engine/channel_bind.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/endpoint.h"

namespace harbrix::engine {

// Blocks until at least one datagram arrives, then stores up to bufs.size()
// of them: datagram i in bufs[i] (from its start; every buffer has room for
// 65535 bytes), its length in sizes[i] and its source in sources[i] (all
// three spans have the same size). Returns the number of datagrams (>= 1) or
// a negative errno: -EBADF once the Bind was closed (the function never
// blocks again and the engine's loop on it ends); any other negative value
// is transient and the engine calls again. A datagram longer than its buffer
// is dropped by the implementation.
using ReceiveFunc = std::function<int(std::span<const std::span<std::uint8_t>> bufs,
                                      std::span<std::size_t> sizes, std::span<Endpoint> sources)>;

class Bind {
 public:
  virtual ~Bind() = default;

  // Opens the sockets on `port` (0 = any free port; IPv4 and IPv6 where the
  // system has them, sharing one port). On success returns 0, stores the
  // port actually bound in actualPort and one or more receive functions in
  // fns; the engine runs each on its own thread. Returns a negative errno
  // (-EADDRINUSE, ...) on failure; -EBUSY if already open.
  virtual int open(std::uint16_t port, std::uint16_t& actualPort,
                   std::vector<ReceiveFunc>& fns) = 0;

  // Closes the sockets: every blocked receive function returns -EBADF, later
  // sends return -EBADF. Idempotent. open() may be called again afterwards
  // (the engine rebinds after a network change that way).
  virtual int close() = 0;

  // Sets the firewall mark (SO_MARK) on the open sockets and on sockets
  // opened later; 0 clears it. Returns 0 or a negative errno.
  virtual int setMark(std::uint32_t mark) = 0;

  // Sends each buffer as one datagram to `to`. Returns 0 when all were
  // handed to the system, else a negative errno (-EBADF when closed,
  // -EAFNOSUPPORT when no socket of that family is open). Thread-safe: the
  // engine sends from several threads.
  virtual int send(std::span<const std::span<const std::uint8_t>> bufs, const Endpoint& to) = 0;

  // Most datagrams a receive function returns, and send() takes, at once.
  virtual std::size_t batchSize() const = 0;

  // For Device::waitIdle(), as Tun::drained() and Tun::onDrained(), over every
  // receive function: each datagram that reached the open sockets has been
  // returned, and the function that returned it was called again since.
  virtual bool drained() const { return true; }
  virtual void onDrained(std::function<void()> wake) { (void)wake; }
};

}  // namespace harbrix::engine
