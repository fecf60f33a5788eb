#include "engine/linux_tun_offload.h"

#include <algorithm>
#include <cstring>

namespace harbrix::engine {
namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20,
                       kCwr = 0x80;
constexpr std::size_t kMaxIpPacket = 65535;

std::uint16_t load16be(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
void store16be(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint32_t load32be(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void store32be(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Sum of the TCP pseudo-header of `packet` (addresses from its IP header).
std::uint64_t pseudoHeaderSum(const std::uint8_t* packet, bool v6, std::size_t l4Length) {
  std::uint8_t tail[8] = {};
  if (v6) {
    store32be(tail, static_cast<std::uint32_t>(l4Length));
    tail[7] = kTcp;
    return checksumAdd({tail, 8}, checksumAdd({packet + 8, 32}, 0));
  }
  tail[1] = kTcp;
  store16be(tail + 2, static_cast<std::uint16_t>(l4Length));
  return checksumAdd({tail, 4}, checksumAdd({packet + 12, 8}, 0));
}

void setIpv4HeaderChecksum(std::uint8_t* ip, std::size_t headerLength) {
  ip[10] = ip[11] = 0;
  const std::uint16_t sum =
      static_cast<std::uint16_t>(~checksumFold(checksumAdd({ip, headerLength}, 0)));
  std::memcpy(ip + 10, &sum, 2);
}

// A merged packet goes to the system with a partial checksum, which the
// system then trusts: so only segments whose own checksum is right may be
// merged (as the system's own receive offload does).
bool tcpChecksumValid(std::span<const std::uint8_t> packet, std::size_t l4, bool v6) {
  const std::size_t l4Length = packet.size() - l4;
  return checksumFold(checksumAdd(packet.subspan(l4),
                                  pseudoHeaderSum(packet.data(), v6, l4Length))) == 0xffff;
}

// Length of the IP header when `packet` is a whole TCP packet we can merge:
// IPv4 without options or fragmentation, IPv6 with TCP right after the fixed
// header. 0 otherwise.
std::size_t plainTcpL4(std::span<const std::uint8_t> packet, bool& v6) {
  if (packet.size() < 20) return 0;
  const unsigned version = packet[0] >> 4;
  if (version == 4) {
    v6 = false;
    if ((packet[0] & 0x0f) != 5 || packet[9] != kTcp) return 0;
    if (load16be(&packet[2]) != packet.size()) return 0;
    if ((load16be(&packet[6]) & 0x3fff) != 0) return 0;  // MF or an offset: a fragment
    return 20;
  }
  if (version == 6) {
    v6 = true;
    if (packet.size() < 40 || packet[6] != kTcp) return 0;
    if (load16be(&packet[4]) + 40u != packet.size()) return 0;
    return 40;
  }
  return 0;
}

}  // namespace

VnetHeader readVnetHeader(const std::uint8_t* bytes) {
  VnetHeader h;
  h.flags = bytes[0];
  h.gsoType = bytes[1];
  std::memcpy(&h.hdrLen, bytes + 2, 2);
  std::memcpy(&h.gsoSize, bytes + 4, 2);
  std::memcpy(&h.csumStart, bytes + 6, 2);
  std::memcpy(&h.csumOffset, bytes + 8, 2);
  return h;
}

void writeVnetHeader(const VnetHeader& h, std::uint8_t* bytes) {
  bytes[0] = h.flags;
  bytes[1] = h.gsoType;
  std::memcpy(bytes + 2, &h.hdrLen, 2);
  std::memcpy(bytes + 4, &h.gsoSize, 2);
  std::memcpy(bytes + 6, &h.csumStart, 2);
  std::memcpy(bytes + 8, &h.csumOffset, 2);
}

std::uint64_t checksumAdd(std::span<const std::uint8_t> bytes, std::uint64_t sum) {
  // Ones'-complement addition is independent of word size and byte order
  // (RFC 1071), so native 64-bit words with end-around carry give the same
  // folded result as 16-bit network-order words.
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // Adds the next `width` bytes as one native word, with end-around carry;
  // `width` == 1 is the odd last byte, the first byte of a zero-padded word.
  const auto add = [&](auto word, std::size_t width) {
    std::memcpy(&word, p, width);
    const std::uint64_t v = word;
    sum += v;
    sum += sum < v;
    p += width;
    n -= width;
  };
  while (n >= 8) add(std::uint64_t{}, 8);
  if (n >= 4) add(std::uint32_t{}, 4);
  if (n >= 2) add(std::uint16_t{}, 2);
  if (n == 1) add(std::uint16_t{}, 1);
  return sum;
}

std::uint16_t checksumFold(std::uint64_t sum) {
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffu) + (sum >> 16);
  sum = (sum & 0xffffu) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

bool completeChecksum(std::span<std::uint8_t> packet, std::uint16_t csumStart,
                      std::uint16_t csumOffset) {
  const std::size_t field = std::size_t{csumStart} + csumOffset;
  if (csumStart > packet.size() || field + 2 > packet.size()) return false;
  std::uint16_t sum =
      static_cast<std::uint16_t>(~checksumFold(checksumAdd(packet.subspan(csumStart), 0)));
  // In UDP (the checksum field at offset 6) zero means "no checksum", which
  // IPv6 forbids: a computed zero is sent as its other form.
  if (sum == 0 && csumOffset == 6) sum = 0xffff;
  std::memcpy(&packet[field], &sum, 2);
  return true;
}

bool TcpSegmenter::begin(const VnetHeader& header, std::span<const std::uint8_t> packet) {
  count_ = next_ = 0;
  const unsigned type = header.gsoType & ~kVnetGsoEcn;
  if (type != kVnetGsoTcpV4 && type != kVnetGsoTcpV6) return false;
  if (packet.size() < 40 || header.gsoSize == 0) return false;
  v6_ = type == kVnetGsoTcpV6;
  if ((packet[0] >> 4) != (v6_ ? 6u : 4u)) return false;
  if (v6_) {
    l4_ = header.csumStart;
    if (l4_ < 40) return false;
    if (l4_ == 40 && packet[6] != kTcp) return false;
  } else {
    l4_ = std::size_t{packet[0] & 0x0fu} * 4;
    if (l4_ < 20 || packet[9] != kTcp) return false;
  }
  if (l4_ + 20 > packet.size()) return false;
  const std::size_t tcpLength = std::size_t{packet[l4_ + 12]} / 16 * 4;
  if (tcpLength < 20 || l4_ + tcpLength > packet.size()) return false;
  headerLen_ = l4_ + tcpLength;
  mss_ = header.gsoSize;
  const std::size_t payload = packet.size() - headerLen_;
  count_ = payload == 0 ? 1 : (payload + mss_ - 1) / mss_;
  packet_ = packet;
  return true;
}

std::size_t TcpSegmenter::next(std::span<std::uint8_t> out) {
  if (done()) return 0;
  const std::size_t payload = packet_.size() - headerLen_;
  const std::size_t start = next_ * mss_;
  const std::size_t chunk = std::min(mss_, payload - start);
  const std::size_t length = headerLen_ + chunk;
  if (out.size() < length) return 0;
  std::uint8_t* p = out.data();
  std::memcpy(p, packet_.data(), headerLen_);
  std::memcpy(p + headerLen_, packet_.data() + headerLen_ + start, chunk);

  if (v6_) {
    store16be(p + 4, static_cast<std::uint16_t>(length - 40));
  } else {
    store16be(p + 2, static_cast<std::uint16_t>(length));
    store16be(p + 4, static_cast<std::uint16_t>(load16be(p + 4) + next_));
    setIpv4HeaderChecksum(p, l4_);
  }
  std::uint8_t* tcp = p + l4_;
  store32be(tcp + 4, static_cast<std::uint32_t>(load32be(tcp + 4) + start));
  if (next_ + 1 != count_) tcp[13] &= static_cast<std::uint8_t>(~(kFin | kPsh));
  if (next_ != 0) tcp[13] &= static_cast<std::uint8_t>(~kCwr);
  tcp[16] = tcp[17] = 0;
  const std::size_t l4Length = length - l4_;
  const std::uint16_t sum = static_cast<std::uint16_t>(
      ~checksumFold(checksumAdd({tcp, l4Length}, pseudoHeaderSum(p, v6_, l4Length))));
  std::memcpy(tcp + 16, &sum, 2);
  ++next_;
  return length;
}

bool TcpCoalescer::begin(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
  segments_ = 0;
  closed_ = false;
  if (out.size() < kVnetHeaderSize + kMaxIpPacket) return false;
  l4_ = plainTcpL4(packet, v6_);
  if (l4_ == 0 || packet.size() < l4_ + 20) return false;
  const std::uint8_t* tcp = packet.data() + l4_;
  const std::size_t tcpLength = std::size_t{tcp[12]} / 16 * 4;
  if (tcpLength < 20 || l4_ + tcpLength >= packet.size()) return false;  // needs payload
  const std::uint8_t flags = tcp[13];
  if (!(flags & kAck) || (flags & (kFin | kSyn | kRst | kUrg | kCwr))) return false;
  if (!tcpChecksumValid(packet, l4_, v6_)) return false;
  headerLen_ = l4_ + tcpLength;
  mss_ = packet.size() - headerLen_;
  lastPayload_ = mss_;
  nextSeq_ = load32be(tcp + 4) + static_cast<std::uint32_t>(mss_);
  out_ = out;
  std::memcpy(out_.data() + kVnetHeaderSize, packet.data(), packet.size());
  length_ = packet.size();
  segments_ = 1;
  closed_ = (flags & kPsh) != 0;
  return true;
}

bool TcpCoalescer::append(std::span<const std::uint8_t> packet) {
  if (closed_ || segments_ == 0 || packet.size() <= headerLen_) return false;
  bool v6 = false;
  if (plainTcpL4(packet, v6) != l4_ || v6 != v6_) return false;
  const std::uint8_t* head = out_.data() + kVnetHeaderSize;
  const std::uint8_t* p = packet.data();
  // The IP headers must agree in everything but length, id and checksum.
  if (v6_) {
    if (std::memcmp(head, p, 4) != 0 || std::memcmp(head + 6, p + 6, 34) != 0) return false;
  } else {
    if (std::memcmp(head, p, 2) != 0 || std::memcmp(head + 6, p + 6, 4) != 0 ||
        std::memcmp(head + 12, p + 12, 8) != 0)
      return false;
    // Resegmenting numbers the IDs on from the first; a packet that may be
    // fragmented must keep its own, so it joins only when they agree.
    const bool dontFragment = (head[6] & 0x40) != 0;
    if (!dontFragment &&
        load16be(p + 4) != static_cast<std::uint16_t>(load16be(head + 4) + segments_))
      return false;
  }
  const std::uint8_t* tcp = p + l4_;
  const std::uint8_t* headTcp = head + l4_;
  if ((tcp[12] >> 4) != (headTcp[12] >> 4)) return false;
  // The same flags as the first (which has no PSH while open), but for PSH:
  // resegmenting copies the first's flags to every segment.
  const std::uint8_t flags = tcp[13];
  if ((flags & ~kPsh) != headTcp[13]) return false;
  if (std::memcmp(headTcp, tcp, 4) != 0 ||                              // ports
      load32be(tcp + 4) != nextSeq_ ||                                  // the very next byte
      std::memcmp(headTcp + 8, tcp + 8, 4) != 0 ||                      // acknowledgement
      std::memcmp(headTcp + 14, tcp + 14, 2) != 0 ||                    // window
      std::memcmp(headTcp + 20, tcp + 20, headerLen_ - l4_ - 20) != 0)  // options
    return false;
  const std::size_t payload = packet.size() - headerLen_;
  if (payload > mss_ || length_ + payload > kMaxIpPacket) return false;
  if (!tcpChecksumValid(packet, l4_, v6_)) return false;
  std::memcpy(out_.data() + kVnetHeaderSize + length_, p + headerLen_, payload);
  length_ += payload;
  nextSeq_ += static_cast<std::uint32_t>(payload);
  lastPayload_ = payload;
  ++segments_;
  if (flags & kPsh) {
    out_[kVnetHeaderSize + l4_ + 13] |= kPsh;
    closed_ = true;
  }
  if (payload < mss_) closed_ = true;  // only the last segment may be short
  return true;
}

std::span<const std::uint8_t> TcpCoalescer::finish() {
  std::uint8_t* p = out_.data() + kVnetHeaderSize;
  VnetHeader header;
  if (segments_ > 1) {
    if (v6_) {
      store16be(p + 4, static_cast<std::uint16_t>(length_ - 40));
    } else {
      store16be(p + 2, static_cast<std::uint16_t>(length_));
      setIpv4HeaderChecksum(p, l4_);
    }
    // A partial checksum: the field holds the pseudo-header sum, the system
    // completes it per segment if it ever has to.
    const std::uint16_t sum = checksumFold(pseudoHeaderSum(p, v6_, length_ - l4_));
    std::memcpy(p + l4_ + 16, &sum, 2);
    header.flags = kVnetNeedsChecksum;
    header.gsoType = v6_ ? kVnetGsoTcpV6 : kVnetGsoTcpV4;
    header.hdrLen = static_cast<std::uint16_t>(headerLen_);
    header.gsoSize = static_cast<std::uint16_t>(mss_);
    header.csumStart = static_cast<std::uint16_t>(l4_);
    header.csumOffset = 16;
  }
  writeVnetHeader(header, out_.data());
  return out_.first(kVnetHeaderSize + length_);
}

}  // namespace harbrix::engine
