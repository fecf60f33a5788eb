#pragma once
// Packet surgery for a TUN device run with IFF_VNET_HDR and TCP segmentation
// offload. The kernel then hands over TCP "super-packets" of up to 64 KiB
// (one virtio-net header, one IP and TCP header, many segments' payload) and
// packets whose checksum is only partly computed; the engine must see whole,
// correct IP packets of at most the MTU, so reads are split here. In the
// other direction consecutive segments of one TCP flow are merged back into
// one super-packet before they are written, so the system's TCP stack
// handles one packet instead of dozens.
//
// Every function checks its input against the buffer bounds; a packet that
// does not parse is reported, never read past.

#include <cstddef>
#include <cstdint>
#include <span>

namespace harbrix::engine {

// The virtio-net header in front of every packet on an IFF_VNET_HDR TUN
// (native byte order: the device is not switched to big-endian headers).
struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gsoType = 0;
  std::uint16_t hdrLen = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t csumStart = 0;
  std::uint16_t csumOffset = 0;
};
inline constexpr std::size_t kVnetHeaderSize = 10;
// Values of its fields (<linux/virtio_net.h> cannot be included from C++:
// it names a member "class").
inline constexpr std::uint8_t kVnetNeedsChecksum = 1;
inline constexpr std::uint8_t kVnetGsoNone = 0;
inline constexpr std::uint8_t kVnetGsoTcpV4 = 1;
inline constexpr std::uint8_t kVnetGsoTcpV6 = 4;
inline constexpr std::uint8_t kVnetGsoEcn = 0x80;

VnetHeader readVnetHeader(const std::uint8_t* bytes);
void writeVnetHeader(const VnetHeader& header, std::uint8_t* bytes);

// The Internet checksum (RFC 1071) of `bytes` added to `sum`, not folded.
std::uint64_t checksumAdd(std::span<const std::uint8_t> bytes, std::uint64_t sum);
// Folds to 16 bits (in the byte order of the summed data, to be stored with memcpy).
std::uint16_t checksumFold(std::uint64_t sum);

// Finishes a packet whose L4 checksum the sender left partial: the 16-bit
// field at csumStart + csumOffset holds the pseudo-header sum. Returns false
// when the offsets are outside the packet.
bool completeChecksum(std::span<std::uint8_t> packet, std::uint16_t csumStart,
                      std::uint16_t csumOffset);

// Cuts one TCP super-packet into segments of at most gsoSize payload bytes,
// each with its own fixed-up IP header (length, IPv4 id and checksum), TCP
// sequence number, flags (FIN/PSH on the last, CWR on the first only) and a
// complete TCP checksum.
class TcpSegmenter {
 public:
  // Returns false (and produces nothing) when the packet is no TCP packet
  // over IPv4/IPv6 matching the header.
  bool begin(const VnetHeader& header, std::span<const std::uint8_t> packet);
  bool done() const { return next_ >= count_; }
  std::size_t remaining() const { return count_ - next_; }
  // Writes the next segment to `out` (which must hold at least
  // headerLength + gsoSize bytes) and returns its length, 0 when done or
  // `out` is too small.
  std::size_t next(std::span<std::uint8_t> out);

 private:
  std::span<const std::uint8_t> packet_;
  std::size_t l4_ = 0;         // offset of the TCP header
  std::size_t headerLen_ = 0;  // IP + TCP headers
  std::size_t mss_ = 0;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  bool v6_ = false;
};

// Merges consecutive segments of one TCP flow into a super-packet.
class TcpCoalescer {
 public:
  // Starts a super-packet in `out` (room for kVnetHeaderSize + 65535 bytes)
  // from `packet`; returns false when the packet cannot start one (not plain
  // TCP, carries SYN/FIN/RST/URG, IP options or fragments, no payload).
  bool begin(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
  // Appends `packet` when it is the next segment of the same flow with the
  // same headers and the super-packet has room; returns false otherwise.
  bool append(std::span<const std::uint8_t> packet);
  // Finishes the super-packet (header in front, lengths and checksums) and
  // returns it with its virtio-net header, ready for write().
  std::span<const std::uint8_t> finish();
  std::size_t segments() const { return segments_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t length_ = 0;  // IP packet bytes in out_ after the vnet header
  std::size_t l4_ = 0;
  std::size_t headerLen_ = 0;
  std::size_t mss_ = 0;
  std::size_t lastPayload_ = 0;
  std::uint32_t nextSeq_ = 0;
  std::size_t segments_ = 0;
  bool v6_ = false;
  bool closed_ = false;  // a short or PSH segment ends the packet
};

}  // namespace harbrix::engine
