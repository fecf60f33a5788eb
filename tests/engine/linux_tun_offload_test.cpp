// The TUN offload surgery against a deliberately simple reference: packets
// are built field by field with an RFC 1071 checksum summed 16 bits at a time
// in network order, and every segment the segmenter cuts, every super-packet
// the coalescer merges, is compared with what the reference builds.

#include "engine/linux_tun_offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace harbrix::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bit values of the TCP flags byte, which build writes at offset 13 of the TCP header; the cases
// set them with | and referenceSegments clears them with & ~.
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kUrg = 0x20, kEce = 0x40,
                       kCwr = 0x80;

// RFC 1071, the slow way: big-endian 16-bit words, a trailing odd byte padded
// with zero, carries folded at the end. Returns the complemented sum.
std::uint16_t referenceChecksum(const Bytes& bytes) {
  // Each 16-bit word is at most 0xffff, so a 64-bit sum cannot overflow for any packet these tests
  // build; carries are only folded once the loop ends.
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    // << binds tighter than |, so this is the byte pair as one big-endian word; an odd last byte
    // stands alone as the high byte, e.g. {0x12, 0x34, 0x56} sums 0x1234 + 0x5600 = 0x6834, giving
    // 0x97cb.
    sum += std::uint32_t{bytes[i]} << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Summing a run that already holds its correct checksum folds to 0xffff, so this returns 0;
  // tcpChecksumRight and the IPv4 header checks rely on that.
  return static_cast<std::uint16_t>(~sum);
}

// Big-endian store of the low 16 bits of v; the wider parameter lets callers pass lengths and sums
// without a cast.
void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
// High half first, so put32(b, 12, 0x0a000001) writes 0a 00 00 01.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xffff);
}
// Big-endian read, the inverse of put16.
std::uint16_t get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// The TCP pseudo-header of a packet whose TCP header starts at `l4`.
Bytes pseudoHeader(const Bytes& packet, bool v6, std::size_t l4) {
  // Length of TCP header plus payload, the value the pseudo-header carries.
  const std::size_t l4Length = packet.size() - l4;
  Bytes p;
  if (v6) {
    // Source and destination addresses are bytes 8 to 39 of the IPv6 header; the resize adds a
    // 32-bit length and three zero bytes, then the next-header byte 6 (TCP) at 39.
    p.assign(packet.begin() + 8, packet.begin() + 40);
    p.resize(40);
    put32(p, 32, static_cast<std::uint32_t>(l4Length));
    p[39] = 6;
  } else {
    // IPv4 addresses are bytes 12 to 19; the resize adds a zero byte, protocol 6 at index 9 and a
    // 16-bit length at 10.
    p.assign(packet.begin() + 12, packet.begin() + 20);
    p.resize(12);
    p[9] = 6;
    put16(p, 10, static_cast<std::uint32_t>(l4Length));
  }
  return p;
}

// Sums the pseudo-header with the whole TCP segment, checksum field included; a correct field
// makes that sum fold to 0xffff, so the reference returns 0.
bool tcpChecksumRight(const Bytes& packet, bool v6, std::size_t l4) {
  Bytes all = pseudoHeader(packet, v6, l4);
  all.insert(all.end(), packet.begin() + static_cast<long>(l4), packet.end());
  return referenceChecksum(all) == 0;
}

// One TCP packet, described field by field.
struct Tcp {
  bool v6 = false;
  std::size_t ipOptions = 0;       // IPv4 option bytes (a multiple of 4)
  bool hopByHop = false;           // IPv6: one 8-byte hop-by-hop header before TCP
  std::size_t tcpOptions = 12;     // 0 or 12 (NOP, NOP, timestamps)
  // 0x1000 bytes below the wrap, so any super-packet longer than 4096 payload bytes makes its
  // segments' sequence numbers wrap through zero.
  std::uint32_t seq = 0xfffff000;  // wraps within a super-packet
  std::uint32_t ack = 77;
  std::uint8_t flags = kAck;
  std::uint16_t window = 502;
  // Only two IDs fit before 0xffff wraps to 0, so the third segment of a run checks 16-bit ID
  // wrap.
  std::uint16_t id = 0xfffe;  // wraps too
  bool dontFragment = true;
  std::uint8_t tos = 0;
  std::uint8_t ttl = 64;
  std::uint32_t tsval = 1000;
  Bytes payload;

  // Offset of the TCP header: 20 plus IPv4 options, or the fixed 40-byte IPv6 header plus 8 for
  // the hop-by-hop header.
  std::size_t l4() const { return v6 ? (hopByHop ? 48 : 40) : 20 + ipOptions; }
  // Default IPv4 example: 20 + 20 + 12 = 52 bytes before the payload.
  std::size_t headerLength() const { return l4() + 20 + tcpOptions; }
};

Bytes payloadBytes(std::size_t n, unsigned seed = 1) {
  Bytes b(n);
  // A fixed pattern from index and seed, so packets built twice are identical while different
  // seeds give different bytes.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed * 17) >> 1);
  return b;
}

// The packet with right lengths and checksums.
Bytes build(const Tcp& t) {
  const std::size_t l4 = t.l4();
  Bytes p(t.headerLength() + t.payload.size(), 0);
  if (t.v6) {
    // Version 6 and the traffic class straddle bytes 0 and 1: the class's high nibble goes into
    // byte 0, its low nibble into the top of byte 1.
    p[0] = 0x60 | (t.tos >> 4);
    p[1] = static_cast<std::uint8_t>(t.tos << 4);
    // IPv6 payload length excludes the fixed 40-byte header but counts the hop-by-hop header.
    put16(p, 4, static_cast<std::uint32_t>(p.size() - 40));
    // Next header 0 means hop-by-hop follows; without it TCP (6) follows directly.
    p[6] = t.hopByHop ? 0 : 6;
    p[7] = t.ttl;
    // Writes source fd00::1 and destination fd00::2, leaving the other address bytes zero.
    p[8] = 0xfd;
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
    if (t.hopByHop) {
      p[40] = 6;  // next header TCP, length 0 (8 bytes)
      p[42] = 1;  // PadN of 4 bytes
      p[43] = 4;
    }
  } else {
    // IHL counts 32-bit words, e.g. 20 + 12 option bytes gives 8.
    p[0] = static_cast<std::uint8_t>(0x40 | (l4 / 4));
    p[1] = t.tos;
    put16(p, 2, static_cast<std::uint32_t>(p.size()));
    put16(p, 4, t.id);
    // 0x4000 is the IPv4 don't-fragment bit; the fragment offset stays zero.
    put16(p, 6, t.dontFragment ? 0x4000 : 0);
    p[8] = t.ttl;
    p[9] = 6;
    put32(p, 12, 0x0a000001);
    put32(p, 16, 0x0a000002);
    for (std::size_t i = 20; i < l4; ++i) p[i] = 1;  // NOP options
    // Summed while the checksum field is still zero, over the whole header including options.
    put16(p, 10, referenceChecksum(Bytes(p.begin(), p.begin() + static_cast<long>(l4))));
  }
  put16(p, l4, 40000);
  put16(p, l4 + 2, 443);
  put32(p, l4 + 4, t.seq);
  put32(p, l4 + 8, t.ack);
  // Data offset in 32-bit words in the high nibble: 20 + 12 gives 8, stored as 0x80.
  p[l4 + 12] = static_cast<std::uint8_t>((20 + t.tcpOptions) / 4 << 4);
  p[l4 + 13] = t.flags;
  put16(p, l4 + 14, t.window);
  // Two NOPs, then timestamp kind 8 with length 10, tsval, and an echo reply of 99.
  if (t.tcpOptions == 12) {
    p[l4 + 20] = 1;
    p[l4 + 21] = 1;
    p[l4 + 22] = 8;
    p[l4 + 23] = 10;
    put32(p, l4 + 24, t.tsval);
    put32(p, l4 + 28, 99);
  }
  std::copy(t.payload.begin(), t.payload.end(), p.begin() + static_cast<long>(t.headerLength()));
  // The TCP checksum field is still zero here, so the sum over pseudo-header and segment is its
  // correct value.
  put16(p, l4 + 16, referenceChecksum([&] {
          Bytes all = pseudoHeader(p, t.v6, l4);
          all.insert(all.end(), p.begin() + static_cast<long>(l4), p.end());
          return all;
        }()));
  return p;
}

// What a super-packet of `whole` cut at `mss` must become.
std::vector<Bytes> referenceSegments(const Tcp& whole, std::size_t mss) {
  std::vector<Bytes> out;
  // Ceiling division, with an empty payload still giving one header-only packet; e.g. 10000 at
  // 1388 gives 8 segments, seven of 1388 and one of 284.
  const std::size_t count = whole.payload.empty() ? 1 : (whole.payload.size() + mss - 1) / mss;
  for (std::size_t k = 0; k < count; ++k) {
    Tcp t = whole;
    const std::size_t start = k * mss;
    const std::size_t end = std::min(whole.payload.size(), start + mss);
    t.payload.assign(whole.payload.begin() + static_cast<long>(start),
                     whole.payload.begin() + static_cast<long>(end));
    // Unsigned arithmetic, so sequence numbers wrap modulo 2^32 as TCP's do.
    t.seq = whole.seq + static_cast<std::uint32_t>(start);
    // IDs count up from the super-packet's, wrapping at 16 bits.
    t.id = static_cast<std::uint16_t>(whole.id + k);
    // FIN and PSH survive only on the last segment, CWR only on the first.
    if (k + 1 != count) t.flags &= static_cast<std::uint8_t>(~(kFin | kPsh));
    if (k != 0) t.flags &= static_cast<std::uint8_t>(~kCwr);
    out.push_back(build(t));
  }
  return out;
}

// Describes whole as a super-packet to be cut at mss: the checksum starts at the TCP header and
// its field sits 16 bytes into it.
VnetHeader gsoHeader(const Tcp& t, std::size_t mss) {
  VnetHeader h;
  h.flags = kVnetNeedsChecksum;
  h.gsoType = t.v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4;
  h.hdrLen = static_cast<std::uint16_t>(t.headerLength());
  h.gsoSize = static_cast<std::uint16_t>(mss);
  h.csumStart = static_cast<std::uint16_t>(t.l4());
  h.csumOffset = 16;
  return h;
}

// began reports whether begin accepted the input; when it did not, the output stays empty.
std::vector<Bytes> segment(const VnetHeader& header, const Bytes& packet, bool& began) {
  TcpSegmenter segmenter;
  std::vector<Bytes> out;
  began = segmenter.begin(header, packet);
  Bytes buffer(65535);
  // A zero from next ends the loop, so an output buffer that next refuses cannot spin forever.
  while (began && !segmenter.done()) {
    const std::size_t n = segmenter.next(buffer);
    if (n == 0) break;
    out.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(n));
  }
  return out;
}

TEST(LinuxTunOffload, ChecksumAgreesWithTheReferenceAtEveryLengthAndAlignment) {
  const Bytes data = payloadBytes(300, 3);
  // Odd starts make the piece begin off a 16-bit boundary in the buffer.
  for (std::size_t start : {0u, 1u, 2u, 3u, 5u}) {
    for (std::size_t length = 0; length < 80; ++length) {
      const Bytes piece(data.begin() + static_cast<long>(start),
                        data.begin() + static_cast<long>(start + length));
      // checksumFold returns the folded sum, so it is complemented here to match the reference's
      // return value.
      std::uint16_t folded = static_cast<std::uint16_t>(~checksumFold(checksumAdd(piece, 0)));
      std::uint8_t stored[2];
      // The comparison is of the two bytes as they sit in memory, which checks checksumAdd's word
      // order as the value is written into a packet rather than as a host integer.
      std::memcpy(stored, &folded, 2);  // stored as the function's callers store it
      EXPECT_EQ(stored[0] << 8 | stored[1], referenceChecksum(piece))
          << "start " << start << " length " << length;
    }
  }
  // Carries out of 64 bits: all-ones words.
  const Bytes ones(4096, 0xff);
  // 4096 bytes of 0xff: the sum must fold to 0xffff, never to 0.
  EXPECT_EQ(checksumFold(checksumAdd(ones, 0)), 0xffff);
}

TEST(LinuxTunOffload, CompletesPartialChecksumsAndRefusesOffsetsOutsideThePacket) {
  // A packet whose TCP (or UDP) checksum field holds only the pseudo-header
  // sum, as the system leaves it.
  auto partial = [](Bytes packet, bool v6, std::size_t l4, std::size_t field) {
    // The pseudo-header sum, uncomplemented, is what the field holds before completion.
    Bytes pseudo = pseudoHeader(packet, v6, l4);
    // Field offset 6 is the UDP checksum, so the pseudo-header protocol becomes 17.
    if (field == 6) pseudo[v6 ? 39 : 9] = 17;
    put16(packet, l4 + field, static_cast<std::uint16_t>(~referenceChecksum(pseudo)));
    return packet;
  };
  Tcp v4;
  v4.payload = payloadBytes(101);
  Tcp v6 = v4;
  v6.v6 = true;
  // A hop-by-hop header moves csumStart to 48, so completion cannot assume a fixed 40.
  v6.hopByHop = true;
  for (const Tcp& t : {v4, v6}) {
    SCOPED_TRACE(t.v6 ? "IPv6" : "IPv4");
    const Bytes whole = build(t);
    Bytes packet = partial(whole, t.v6, t.l4(), 16);
    // Completing from the stored pseudo-header sum must reproduce exactly the packet build made
    // with a full checksum.
    ASSERT_TRUE(completeChecksum(packet, static_cast<std::uint16_t>(t.l4()), 16));
    EXPECT_EQ(packet, whole);
  }

  // A UDP datagram whose checksum comes out 0 is sent as 0xffff. Its
  // payload is chosen so that the sum folds to zero.
  Bytes udp(28 + 2, 0);
  // Version 4, IHL 5: a 20-byte header without options.
  udp[0] = 0x45;
  put16(udp, 2, 30);
  udp[9] = 17;
  put32(udp, 12, 0x0a000001);
  put32(udp, 16, 0x0a000002);
  put16(udp, 24, 10);  // UDP length
  Bytes pseudo = pseudoHeader(udp, false, 20);
  pseudo[9] = 17;
  // Seeds the UDP checksum field with the pseudo-header sum, which the sum over rest then
  // includes.
  put16(udp, 26, static_cast<std::uint16_t>(~referenceChecksum(pseudo)));
  // Payload word = complement of everything else, so the total is 0xffff.
  Bytes rest(udp.begin() + 20, udp.end());
  // Folded sum of the UDP header and the still-zero payload word.
  const std::uint16_t others = static_cast<std::uint16_t>(~referenceChecksum(rest));
  // The payload word is ~others, so the total is others + ~others = 0xffff and its complement, the
  // computed checksum, is 0.
  put16(udp, 28, static_cast<std::uint16_t>(~others));
  ASSERT_TRUE(completeChecksum(udp, 20, 6));
  EXPECT_EQ(get16(udp, 26), 0xffff);

  struct Bad {
    const char* name;
    std::size_t size;
    std::uint16_t start;
    std::uint16_t offset;
  };
  // Each case has start + offset + 2 beyond size; the maximum pair wraps to 0xfffe in 16-bit
  // arithmetic yet must still be refused.
  for (const Bad& b :
       {Bad{"start past the end", 40, 41, 0}, Bad{"field past the end", 40, 30, 9},
        Bad{"field one byte short", 40, 20, 19}, Bad{"both at their maximum", 100, 0xffff, 0xffff},
        Bad{"empty packet", 0, 0, 0}}) {
    Bytes packet(b.size, 0x5a);
    const Bytes before = packet;
    EXPECT_FALSE(completeChecksum(packet, b.start, b.offset)) << b.name;
    // A refusal leaves the packet's bytes untouched.
    EXPECT_EQ(packet, before) << b.name;
  }
}

TEST(LinuxTunOffload, SegmenterCutsSuperPacketsAsTheReferenceDoes) {
  struct Case {
    const char* name;
    std::function<void(Tcp&)> shape;
    std::size_t payload;
    std::size_t mss;
  };
  // Cases cover an exact multiple (3000 at 1000, three full segments), a 65535-byte packet of 40
  // header bytes cut at 1460 into 45 segments, a header-only packet giving one, and seven one-byte
  // segments.
  const Case cases[] = {
      {"IPv4", [](Tcp&) {}, 10000, 1388},
      {"IPv4 with IP options", [](Tcp& t) { t.ipOptions = 12; }, 5000, 1000},
      {"IPv4 without TCP options", [](Tcp& t) { t.tcpOptions = 0; }, 3000,
       1000},  // an exact multiple
      {"IPv4 PSH and FIN only on the last", [](Tcp& t) { t.flags = kAck | kPsh | kFin; }, 4000,
       1448},
      {"IPv4 CWR only on the first", [](Tcp& t) { t.flags = kAck | kCwr | kEce | kPsh; }, 4000,
       1448},
      {"IPv4 largest", [](Tcp& t) { t.tcpOptions = 0; }, 65535 - 40, 1460},
      {"IPv4 one segment", [](Tcp&) {}, 500, 1388},
      {"IPv4 header only", [](Tcp&) {}, 0, 1388},
      {"IPv4 one-byte segments", [](Tcp&) {}, 7, 1},
      {"IPv6", [](Tcp& t) { t.v6 = true; }, 10000, 1368},
      {"IPv6 with a hop-by-hop header", [](Tcp& t) { t.v6 = t.hopByHop = true; }, 4001, 1000},
      {"IPv6 PSH on the last",
       [](Tcp& t) {
         t.v6 = true;
         t.flags = kAck | kPsh;
       },
       2900, 1440},
      {"IPv6 with a traffic class",
       [](Tcp& t) {
         t.v6 = true;
         t.tos = 0xb8;
       },
       2000, 1440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tcp whole;
    c.shape(whole);
    whole.payload = payloadBytes(c.payload);
    Bytes packet = build(whole);
    // The system leaves only the pseudo-header sum in the checksum field.
    put16(packet, whole.l4() + 16, 0x1234);
    bool began = false;
    const auto segments = segment(gsoHeader(whole, c.mss), packet, began);
    ASSERT_TRUE(began);
    const auto expected = referenceSegments(whole, c.mss);
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t k = 0; k < segments.size(); ++k) {
      EXPECT_EQ(segments[k], expected[k]) << "segment " << k;
      if (!whole.v6) {
        const Bytes ipHeader(segments[k].begin(),
                             segments[k].begin() + static_cast<long>(whole.l4()));
        // Each segment's IPv4 header must carry its own correct checksum, since its ID and length
        // differ from the super-packet's.
        EXPECT_EQ(referenceChecksum(ipHeader), 0) << "IPv4 header checksum of segment " << k;
      }
      EXPECT_TRUE(tcpChecksumRight(segments[k], whole.v6, whole.l4())) << "segment " << k;
    }
  }
}

TEST(LinuxTunOffload, SegmenterRefusesWhatDoesNotParse) {
  struct Case {
    const char* name;
    std::function<void(Tcp&, VnetHeader&, Bytes&)> spoil;
  };
  // Each case spoils a valid 3000-byte IPv4 packet or its header so that begin must refuse it.
  const Case cases[] = {
      {"no segment size", [](Tcp&, VnetHeader& h, Bytes&) { h.gsoSize = 0; }},
      {"UDP segmentation type", [](Tcp&, VnetHeader& h, Bytes&) { h.gsoType = 5; }},
      {"no segmentation type", [](Tcp&, VnetHeader& h, Bytes&) { h.gsoType = kVnetGsoNone; }},
      {"IPv6 type on an IPv4 packet",
       [](Tcp&, VnetHeader& h, Bytes&) { h.gsoType = kVnetGsoTcpV6; }},
      {"not TCP", [](Tcp&, VnetHeader&, Bytes& p) { p[9] = 17; }},
      {"IHL below five", [](Tcp&, VnetHeader&, Bytes& p) { p[0] = 0x44; }},
      {"IHL past the packet",
       [](Tcp&, VnetHeader&, Bytes& p) {
         // IHL 15 claims 60 header bytes, which with 20 TCP bytes exceed the 70 left.
         p[0] = 0x4f;
         p.resize(70);
       }},
      {"TCP data offset below five", [](Tcp& t, VnetHeader&, Bytes& p) { p[t.l4() + 12] = 0x40; }},
      {"TCP data offset past the packet",
       [](Tcp& t, VnetHeader&, Bytes& p) {
         // Data offset 15 claims a 60-byte TCP header where only 50 bytes remain.
         p[t.l4() + 12] = 0xf0;
         p.resize(t.l4() + 50);
       }},
      {"shorter than an IP header", [](Tcp&, VnetHeader&, Bytes& p) { p.resize(19); }},
      {"shorter than a TCP header", [](Tcp&, VnetHeader&, Bytes& p) { p.resize(39); }},
      {"empty", [](Tcp&, VnetHeader&, Bytes& p) { p.clear(); }},
      {"IPv6 checksum start inside the IPv6 header",
       [](Tcp& t, VnetHeader& h, Bytes& p) {
         t.v6 = true;
         p = build(t);
         h.gsoType = kVnetGsoTcpV6;
         // The TCP header cannot start inside the fixed 40-byte IPv6 header.
         h.csumStart = 20;
       }},
      {"IPv6 checksum start past the packet",
       [](Tcp& t, VnetHeader& h, Bytes& p) {
         t.v6 = true;
         p = build(t);
         h.gsoType = kVnetGsoTcpV6;
         h.csumStart = 0xfff0;
       }},
      {"IPv6 checksum start leaving no TCP header",
       [](Tcp& t, VnetHeader& h, Bytes& p) {
         t.v6 = true;
         p = build(t);
         h.gsoType = kVnetGsoTcpV6;
         // 19 bytes are one short of a TCP header.
         h.csumStart = static_cast<std::uint16_t>(p.size() - 19);
       }},
      {"IPv6 not TCP",
       [](Tcp& t, VnetHeader& h, Bytes& p) {
         t.v6 = true;
         p = build(t);
         // Next header 17 where TCP is expected.
         p[6] = 17;
         h.gsoType = kVnetGsoTcpV6;
         h.csumStart = 40;
       }},
      {"IPv4 type on an IPv6 packet",
       [](Tcp& t, VnetHeader&, Bytes& p) {
         t.v6 = true;
         // The header still comes from the IPv4 packet built before spoil ran, so an IPv4 type
         // meets an IPv6 packet.
         p = build(t);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tcp t;
    t.payload = payloadBytes(3000);
    Bytes packet = build(t);
    VnetHeader header = gsoHeader(t, 1000);
    c.spoil(t, header, packet);
    // Preset to true so that the check shows began was cleared.
    bool began = true;
    const auto segments = segment(header, packet, began);
    EXPECT_FALSE(began);
    EXPECT_TRUE(segments.empty());
  }

  // Lengths in the IP header are the system's to set and are rewritten per
  // segment; a wrong one changes nothing.
  Tcp t;
  t.payload = payloadBytes(3000);
  Bytes packet = build(t);
  // A total length of 41 is far below the real one; the output still equals the reference.
  put16(packet, 2, 41);
  bool began = false;
  EXPECT_EQ(segment(gsoHeader(t, 1000), packet, began), referenceSegments(t, 1000));

  // An output buffer too small for the next segment yields nothing.
  TcpSegmenter segmenter;
  ASSERT_TRUE(segmenter.begin(gsoHeader(t, 1000), build(t)));
  // One byte too small for a 1000-byte segment behind its headers.
  Bytes small(t.headerLength() + 999);
  EXPECT_EQ(segmenter.next(small), 0u);
}

// A flow of segments as a sender's stack emits them.
std::vector<Tcp> flow(bool v6, std::size_t count, std::size_t mss) {
  std::vector<Tcp> out;
  Tcp t;
  t.v6 = v6;
  for (std::size_t k = 0; k < count; ++k) {
    t.payload = payloadBytes(mss, static_cast<unsigned>(k));
    out.push_back(t);
    t.seq += static_cast<std::uint32_t>(mss);
    ++t.id;
  }
  return out;
}

// Merges `packets` from the first on as the TUN writer does; returns how
// many merged and the super-packet with its virtio-net header.
std::size_t merge(const std::vector<Bytes>& packets, Bytes& superPacket) {
  // Room for the virtio-net header and the largest IP packet.
  Bytes out(kVnetHeaderSize + 65535);
  TcpCoalescer coalescer;
  // Zero means even the first packet could not start a super-packet.
  if (!coalescer.begin(packets[0], out)) return 0;
  std::size_t used = 1;
  while (used < packets.size() && coalescer.append(packets[used])) ++used;
  // The frame holds the virtio-net header followed by the merged IP packet.
  auto frame = coalescer.finish();
  superPacket.assign(frame.begin(), frame.end());
  EXPECT_EQ(coalescer.segments(), used);
  return used;
}

TEST(LinuxTunOffload, CoalescerMergesOnlyTheNextSegmentsOfOneFlow) {
  struct Case {
    const char* name;
    bool v6;
    std::size_t segments;
    std::function<void(std::vector<Tcp>&)> change;
    std::size_t merged;  // 0: the first cannot even start a super-packet
  };
  // Segments are 1388 bytes; the 64 KiB case merges 47, since 52 header bytes plus 47 × 1388 is
  // 65288, and one more would pass 65535.
  const Case cases[] = {
      {"IPv4 flow", false, 6, [](auto&) {}, 6},
      {"IPv6 flow", true, 6, [](auto&) {}, 6},
      {"a shorter last segment", false, 4, [](auto& f) { f[3].payload.resize(100); }, 4},
      {"a short segment ends it", false, 4, [](auto& f) { f[1].payload.resize(100); }, 2},
      {"a longer segment", false, 4, [](auto& f) { f[2].payload = payloadBytes(1400); }, 2},
      {"PSH ends it", false, 4, [](auto& f) { f[1].flags |= kPsh; }, 2},
      {"PSH on the first: alone", false, 4, [](auto& f) { f[0].flags |= kPsh; }, 1},
      {"a gap in sequence numbers", false, 4, [](auto& f) { f[2].seq += 1; }, 2},
      {"a repeated segment", false, 4, [](auto& f) { f[2] = f[1]; }, 2},
      {"another acknowledgement", false, 4, [](auto& f) { f[2].ack += 1; }, 2},
      {"another window", false, 4, [](auto& f) { f[2].window += 1; }, 2},
      {"another timestamp", false, 4, [](auto& f) { f[3].tsval += 1; }, 3},
      {"no options", false, 4, [](auto& f) { f[1].tcpOptions = 0; }, 1},
      {"another TOS", false, 4, [](auto& f) { f[1].tos = 4; }, 1},
      {"another TTL", false, 4, [](auto& f) { f[1].ttl = 63; }, 1},
      {"may fragment, IDs in sequence", false, 4,
       [](auto& f) {
         for (auto& t : f) t.dontFragment = false;
       },
       4},
      // Resegmenting numbers the IDs from the first; a fragmentable
      // packet's ID must not change.
      {"may fragment, an ID out of sequence", false, 4,
       [](auto& f) {
         for (auto& t : f) t.dontFragment = false;
         f[2].id += 5;
       },
       2},
      {"DF on the first only", false, 4,
       [](auto& f) {
         for (std::size_t k = 1; k < f.size(); ++k) f[k].dontFragment = false;
       },
       1},
      {"another traffic class", true, 4, [](auto& f) { f[1].tos = 4; }, 1},
      {"another address family", false, 4, [](auto& f) { f[1].v6 = true; }, 1},
      {"ECE on the first only", false, 4, [](auto& f) { f[0].flags |= kEce; }, 1},
      {"ECE on the second only", false, 4, [](auto& f) { f[1].flags |= kEce; }, 1},
      {"ECE on all", false, 4,
       [](auto& f) {
         for (auto& t : f) t.flags |= kEce;
       },
       4},
      {"FIN on the second", false, 4, [](auto& f) { f[1].flags |= kFin; }, 1},
      {"CWR on the second", false, 4, [](auto& f) { f[1].flags |= kCwr; }, 1},
      {"SYN", false, 2, [](auto& f) { f[0].flags |= kSyn; }, 0},
      {"FIN", false, 2, [](auto& f) { f[0].flags |= kFin; }, 0},
      {"URG", false, 2, [](auto& f) { f[0].flags |= kUrg; }, 0},
      {"CWR", false, 2, [](auto& f) { f[0].flags |= kCwr; }, 0},
      {"no ACK", false, 2, [](auto& f) { f[0].flags = 0; }, 0},
      {"IP options", false, 2, [](auto& f) { f[0].ipOptions = 4; }, 0},
      {"IPv6 extension header", true, 2, [](auto& f) { f[0].hopByHop = true; }, 0},
      {"no payload", false, 2, [](auto& f) { f[0].payload.clear(); }, 0},
      {"up to the 64 KiB limit", false, 60, [](auto&) {}, 65535 / 1388},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto segments = flow(c.v6, c.segments, 1388);
    c.change(segments);
    std::vector<Bytes> packets;
    for (const Tcp& t : segments) packets.push_back(build(t));
    Bytes superPacket;
    const std::size_t merged = merge(packets, superPacket);
    ASSERT_EQ(merged, c.merged);
    if (merged == 0) continue;
    const VnetHeader header = readVnetHeader(superPacket.data());
    Bytes ip(superPacket.begin() + kVnetHeaderSize, superPacket.end());
    // A lone packet is passed on unchanged, with no segmentation requested.
    if (merged == 1) {
      EXPECT_EQ(header.gsoType, kVnetGsoNone);
      EXPECT_EQ(header.flags, 0);
      EXPECT_EQ(ip, packets[0]);
      continue;
    }
    EXPECT_EQ(header.gsoType, c.v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4);
    EXPECT_EQ(header.flags, kVnetNeedsChecksum);
    EXPECT_EQ(header.hdrLen, segments[0].headerLength());
    // Segment size is the first packet's payload, the size every packet but the last shared.
    EXPECT_EQ(header.gsoSize, segments[0].payload.size());
    EXPECT_EQ(header.csumStart, segments[0].l4());
    EXPECT_EQ(header.csumOffset, 16);
    if (!c.v6) {
      EXPECT_EQ(referenceChecksum(Bytes(ip.begin(), ip.begin() + 20)), 0) << "IPv4 header checksum";
    }
    // The partial checksum completes to the super-packet's right checksum.
    Bytes completed = ip;
    // The field holds only the partial sum, so it is completed before checking it against the
    // reference.
    ASSERT_TRUE(completeChecksum(completed, header.csumStart, header.csumOffset));
    EXPECT_TRUE(tcpChecksumRight(completed, c.v6, header.csumStart));
    // And the system's segmentation gives back exactly what was merged.
    bool began = false;
    // Cutting the super-packet again must give back the original packets byte for byte, IDs, flags
    // and checksums included.
    const auto again = segment(header, ip, began);
    ASSERT_TRUE(began);
    ASSERT_EQ(again.size(), merged);
    for (std::size_t k = 0; k < merged; ++k) EXPECT_EQ(again[k], packets[k]) << "segment " << k;
  }
}

TEST(LinuxTunOffload, CoalescerRefusesPacketsThatLie) {
  struct Case {
    const char* name;
    std::function<void(Bytes& first, Bytes& second)> spoil;
    bool firstStarts;
    bool secondJoins;
  };
  // Two 1000-byte IPv4 segments per case; the spoil decides whether the first may start and the
  // second may join.
  const Case cases[] = {
      {"bad TCP checksum on the first", [](Bytes& a, Bytes&) { a[a.size() - 1] ^= 1; }, false,
       false},
      {"bad TCP checksum on the second", [](Bytes&, Bytes& b) { b[b.size() - 1] ^= 1; }, true,
       false},
      {"IPv4 total length above the packet", [](Bytes& a, Bytes&) { put16(a, 2, get16(a, 2) + 1); },
       false, false},
      {"IPv4 total length below the packet", [](Bytes&, Bytes& b) { put16(b, 2, get16(b, 2) - 1); },
       true, false},
      {"a fragment", [](Bytes& a, Bytes&) { put16(a, 6, 0x2000); }, false, false},
      {"a later fragment", [](Bytes&, Bytes& b) { put16(b, 6, 0x0001); }, true, false},
      {"truncated second", [](Bytes&, Bytes& b) { b.resize(30); }, true, false},
      {"second only headers",
       [](Bytes&, Bytes& b) {
         // 20 IP bytes plus a 32-byte TCP header and a matching total length: valid headers with
         // no payload.
         b.resize(20 + 32);
         put16(b, 2, 52);
       },
       true, false},
      {"TCP data offset past the first",
       [](Bytes& a, Bytes&) {
         // Data offset 15 claims 60 TCP bytes on a 70-byte packet, 10 short.
         a[20 + 12] = 0xf0;
         a.resize(70);
         put16(a, 2, 70);
       },
       false, false},
      {"TCP data offset differs", [](Bytes&, Bytes& b) { b[20 + 12] = 0x70; }, true, false},
      {"not IP", [](Bytes& a, Bytes&) { a[0] = 0x25; }, false, false},
      {"shorter than any header", [](Bytes& a, Bytes&) { a.resize(10); }, false, false},
      {"empty second", [](Bytes&, Bytes& b) { b.clear(); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto segments = flow(false, 2, 1000);
    Bytes first = build(segments[0]), second = build(segments[1]);
    c.spoil(first, second);
    Bytes out(kVnetHeaderSize + 65535);
    TcpCoalescer coalescer;
    ASSERT_EQ(coalescer.begin(first, out), c.firstStarts);
    if (c.firstStarts) {
      EXPECT_EQ(coalescer.append(second), c.secondJoins);
    }
  }
  // IPv6 payload lengths that lie.
  for (int delta : {-1, 1}) {
    auto segments = flow(true, 2, 1000);
    Bytes first = build(segments[0]), second = build(segments[1]);
    Bytes out(kVnetHeaderSize + 65535);
    TcpCoalescer coalescer;
    Bytes lying = first;
    // IPv6 payload length one off either way must be refused on begin and on append.
    put16(lying, 4, static_cast<std::uint32_t>(get16(lying, 4) + delta));
    EXPECT_FALSE(coalescer.begin(lying, out)) << delta;
    // The same coalescer is begun again with the honest packet before the append check.
    ASSERT_TRUE(coalescer.begin(first, out));
    lying = second;
    put16(lying, 4, static_cast<std::uint32_t>(get16(lying, 4) + delta));
    EXPECT_FALSE(coalescer.append(lying)) << delta;
  }
  // An output smaller than a whole super-packet is refused at once.
  Bytes small(kVnetHeaderSize + 65534);
  TcpCoalescer coalescer;
  EXPECT_FALSE(coalescer.begin(build(flow(false, 1, 1000)[0]), small));
}

}  // namespace
}  // namespace harbrix::engine
