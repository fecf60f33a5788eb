#pragma once
// The Bind seam on Linux UDP sockets: one IPv4 and one IPv6 socket (IPv6
// only where the system has it) sharing one port, batched with recvmmsg and
// sendmmsg. Runs of equal-sized datagrams to one endpoint leave as one UDP
// GSO send (UDP_SEGMENT) where the route allows it; where it does not, the
// socket falls back to plain datagrams for good.
//
// Every receive function owns a reference to its socket, so a receiver still
// running after close() sees -EBADF instead of a reused descriptor.
//
// Each socket asks for 7 MiB of buffers each way. Root gets them; an
// unprivileged process gets no more than the system's ceiling unless a
// source hands over sockets someone privileged made larger.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>

#include "engine/bind.h"
#include "shared/unique_fd.h"

namespace harbrix::engine {

class LinuxBind final : public Bind {
 public:
  // An unbound UDP socket of `family` (AF_INET, AF_INET6) made elsewhere,
  // with larger buffers than this process could give it; none when there is
  // none, and the bind makes its own. Called by open(), which waits for it.
  using SocketSource = std::function<UniqueFd(int family)>;

  explicit LinuxBind(SocketSource source = nullptr);
  ~LinuxBind() override;

  int open(std::uint16_t port, std::uint16_t& actualPort, std::vector<ReceiveFunc>& fns) override;
  int close() override;
  int setMark(std::uint32_t mark) override;
  int send(std::span<const std::span<const std::uint8_t>> bufs, const Endpoint& to) override;
  std::size_t batchSize() const override { return kBatch; }

  static constexpr std::size_t kBatch = 128;

  struct Socket;  // one bound socket and its wake-up descriptor

 private:
  int openLocked(std::uint16_t port, std::uint16_t& actualPort, std::vector<ReceiveFunc>& fns);

  // Guards the two sockets: senders share it, open/close/setMark take it alone.
  std::shared_mutex mutex_;
  std::shared_ptr<Socket> v4_;
  std::shared_ptr<Socket> v6_;
  std::uint32_t mark_ = 0;
  const SocketSource source_;
};

}  // namespace harbrix::engine
