#pragma once
// The Noise IKpsk2 handshake of WireGuard, as pure functions over a
// handshake state. The caller (the peer) holds the lock that guards the state;
// nothing here sends or schedules.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/crypto.h"

namespace harbrix::engine {

// The device's static key and the values derived from it.
struct StaticIdentity {
  SecretKey privateKey;
  Bytes32 publicKey{};
  bool present = false;
  void set(const SecretKey& key);
  void clear();
};

enum class HandshakeState {
  zeroed,              // nothing in progress
  initiationCreated,   // we sent an initiation and wait for its response
  initiationConsumed,  // we accepted an initiation and owe a response
  responseCreated,     // we answered an initiation (keys derived as responder)
  responseConsumed,    // we accepted the response to our initiation
};

struct Handshake {
  HandshakeState state = HandshakeState::zeroed;
  Bytes32 hash{};
  SecretKey chainKey;
  SecretKey ephemeralPrivate;
  Bytes32 remoteEphemeral{};
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  void clear();
};

// Session keys out of a finished handshake.
struct SessionKeys {
  SecretKey send;
  SecretKey receive;
};

// The peer-specific inputs of a handshake.
struct PeerKeys {
  Bytes32 remoteStatic{};
  SecretKey presharedKey;  // zero = none
};

// Writes type (1), sender index, ephemeral, static and timestamp of an
// initiation into msg[0..116); mac1/mac2 are the cookie code's. False when
// the DH with the peer's key fails.
bool createInitiation(Handshake& hs, const StaticIdentity& local, const PeerKeys& peer,
                      std::uint32_t localIndex, const std::array<std::uint8_t, 12>& timestamp,
                      std::span<std::uint8_t, 148> msg);

// Decrypts an initiation addressed to us: who sent it, and the state to keep
// if the caller accepts it (the caller checks the timestamp and the rate).
struct ConsumedInitiation {
  Bytes32 remoteStatic{};
  std::array<std::uint8_t, 12> timestamp{};
  Handshake state;  // InitiationConsumed
};
std::optional<ConsumedInitiation> consumeInitiation(const StaticIdentity& local,
                                                    std::span<const std::uint8_t, 148> msg);

// Writes a response (type 2) to the consumed initiation in `hs` and moves it
// to ResponseCreated. False when a DH fails.
bool createResponse(Handshake& hs, const PeerKeys& peer, std::uint32_t localIndex,
                    std::span<std::uint8_t, 92> msg);

// Checks a response to our initiation in `hs`; on success moves hs to
// ResponseConsumed, else leaves it unchanged.
bool consumeResponse(Handshake& hs, const StaticIdentity& local, const PeerKeys& peer,
                     std::span<const std::uint8_t, 92> msg);

// The transport keys of a ResponseCreated / ResponseConsumed handshake; the
// handshake is cleared afterwards.
SessionKeys deriveSession(Handshake& hs, bool initiator);

}  // namespace harbrix::engine
