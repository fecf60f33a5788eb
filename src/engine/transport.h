#pragma once
// Transport messages: sealing a packet into a datagram and opening one.
// Shared by the device's workers and by the tests.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/crypto.h"
#include "engine/obfuscation.h"

namespace harbrix::engine {

// Zero-padded size of an inner packet: a multiple of 16, not beyond the MTU
// (unless the packet itself is longer).
std::size_t paddedSize(std::size_t length, int mtu);

// Writes s4 random bytes, the header (type from h4, receiver index,
// counter) and the sealed, padded packet to `out` (room for
// s4 + 32 + padded bytes). `plain` needs room for the padding after
// `length`. Returns the datagram size, 0 when it would exceed a datagram.
std::size_t sealTransport(std::uint8_t* out, const Obfuscation& obf, const SecretKey& key,
                          std::uint32_t receiverIndex, std::uint64_t counter, std::uint8_t* plain,
                          std::size_t length, int mtu);

// Decrypts a transport message (without prefix, at least 32 bytes) in
// place: the plaintext lands at message + 16. Returns its length, or
// nothing when the message does not authenticate.
std::optional<std::size_t> openTransport(std::uint8_t* message, std::size_t length,
                                         const SecretKey& key);

// The length of the IP packet at the start of a decrypted plaintext (the
// rest is padding), or nothing when it is no well-formed IPv4/IPv6 packet.
std::optional<std::size_t> innerPacketLength(const std::uint8_t* plain, std::size_t length);

// The source (or destination) address of an IP packet: 4 or 16 bytes inside
// it, or nullptr when the packet is too short or no IP.
const std::uint8_t* packetAddress(const std::uint8_t* packet, std::size_t length, bool destination,
                                  bool& v6);

}  // namespace harbrix::engine
