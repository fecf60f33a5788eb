#pragma once
// The fixed keys and obfuscation profiles the datagram fuzz target uses, so
// that seeds made with them reach past authentication.

#include <cstdint>

#include "engine/crypto.h"
#include "engine/obfuscation.h"

namespace harbrix::engine::fuzzing {

inline SecretKey fixedKey(std::uint8_t seed) {
  Bytes32 bytes;
  for (std::size_t k = 0; k < 32; ++k) bytes[k] = static_cast<std::uint8_t>(seed + 13 * k);
  return SecretKey(bytes);
}

// Our static key, the peer's static key, and the transport keypair's key.
inline SecretKey ourPrivate() {
  return fixedKey(1);
}
inline SecretKey peerPrivate() {
  return fixedKey(2);
}
inline SecretKey transportKey() {
  return fixedKey(3);
}
inline constexpr std::uint32_t kTransportIndex = 0x11223344;

// Profile 0: plain WireGuard; 1: prefixes and header ranges.
inline Obfuscation profile(std::uint8_t selector) {
  Obfuscation o;
  if (selector % 2 == 1) {
    o.s = {5, 6, 7, 8};
    o.h = {{{100, 199}, {200, 299}, {300, 300}, {400, 0xffff}}};
  }
  return o;
}

}  // namespace harbrix::engine::fuzzing
