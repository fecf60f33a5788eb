/*
 * Sealing pads the plaintext, writes the random prefix and header, then encrypts in place behind
 * the header; opening reverses this in place. The IP helpers read lengths and addresses from fixed
 * header offsets.
 */
#include "engine/transport.h"

#include <algorithm>
#include <cstring>

namespace harbrix::engine {

// Examples with MTU 1420: length 100 pads to 112; 1415 would pad to 1424, so it is capped at 1420;
// 1500 is already over the MTU and pads to 1504.
std::size_t paddedSize(std::size_t length, int mtu) {
  const std::size_t m = mtu > 0 ? static_cast<std::size_t>(mtu) : 0;
  std::size_t padded = (length + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  if (length <= m && padded > m) padded = m;
  return std::max(padded, length);
}

std::size_t sealTransport(std::uint8_t* out, const Obfuscation& obf, const SecretKey& key,
                          std::uint32_t receiverIndex, std::uint64_t counter, std::uint8_t* plain,
                          std::size_t length, int mtu) {
  const std::size_t padded = paddedSize(length, mtu);
  const std::size_t prefix = obf.s[3];
  const std::size_t total = prefix + kTransportHeaderSize + padded + kTagSize;
  // Checked before anything is written to `out`.
  if (total > kMaxDatagramSize) return 0;
  if (prefix) randomBytes({out, prefix});
  std::uint8_t* header = out + prefix;
  // A fresh type value is drawn from the h4 range for every message.
  storeLe32(header, obf.h[3].pick());
  storeLe32(header + kTransportReceiverOffset, receiverIndex);
  storeLe64(header + kTransportCounterOffset, counter);
  // The padding is written into the caller's plaintext buffer, which needs that room.
  std::memset(plain + length, 0, padded - length);
  // The counter serves as the AEAD nonce.
  Aead::local().seal(header + kTransportHeaderSize, key.data(), counter, {plain, padded}, {});
  return total;
}

std::optional<std::size_t> openTransport(std::uint8_t* message, std::size_t length,
                                         const SecretKey& key) {
  if (length < kTransportMinSize) return std::nullopt;
  const std::uint64_t counter = loadLe64(message + kTransportCounterOffset);
  std::uint8_t* body = message + kTransportHeaderSize;
  if (!Aead::local().open(body, key.data(), counter, {body, length - kTransportHeaderSize}, {}))
    return std::nullopt;
  // What remains after the header and the tag is the padded plaintext.
  return length - kTransportMinSize;
}

std::optional<std::size_t> innerPacketLength(const std::uint8_t* p, std::size_t n) {
  if (n >= 20 && (p[0] >> 4) == 4) {
    // IPv4 total length (bytes 2-3) includes the header, so below 20 is impossible.
    const std::size_t total = std::size_t(p[2]) << 8 | p[3];
    if (total < 20 || total > n) return std::nullopt;
    return total;
  }
  if (n >= 40 && (p[0] >> 4) == 6) {
    // IPv6 payload length excludes the 40-byte fixed header, hence the addition.
    const std::size_t total = 40 + (std::size_t(p[4]) << 8 | p[5]);
    if (total > n) return std::nullopt;
    return total;
  }
  return std::nullopt;
}

const std::uint8_t* packetAddress(const std::uint8_t* p, std::size_t n, bool destination,
                                  bool& v6) {
  if (n >= 20 && (p[0] >> 4) == 4) {
    v6 = false;
    // IPv4 source is at byte 12 and destination at 16; IPv6 uses 8 and 24.
    return p + (destination ? 16 : 12);
  }
  if (n >= 40 && (p[0] >> 4) == 6) {
    v6 = true;
    return p + (destination ? 24 : 8);
  }
  return nullptr;
}

}  // namespace harbrix::engine
