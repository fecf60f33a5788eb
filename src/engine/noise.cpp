/*
 * Runs the WireGuard Noise IKpsk2 handshake as functions over a caller-held Handshake. The
 * initiator calls createInitiation, then consumeResponse; the responder calls consumeInitiation,
 * then createResponse. Both then call deriveSession. Each step extends the running transcript hash
 * and the chaining key in the same order on both sides, so any difference in keys or bytes makes a
 * later AEAD open fail. Steps that can fail work on a copy and assign it to `hs` only at the end,
 * so a failed call leaves the caller's state as it was.
 */
#include "engine/noise.h"

#include <cstring>

#include "engine/messages.h"

namespace harbrix::engine {
namespace {

// The protocol name and identifier strings are hashed into the starting chaining key and hash;
// both sides must use the same bytes, or no message will open.
constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

std::span<const std::uint8_t> text(const char* s, std::size_t n) {
  return {reinterpret_cast<const std::uint8_t*>(s), n};
}

struct Initial {
  Bytes32 chain;
  Bytes32 hash;
  Initial() {
    // `sizeof - 1` leaves out the terminating NUL, so only the visible characters are hashed.
    chain = engine::hash({text(kConstruction, sizeof kConstruction - 1)});
    hash = engine::hash({chain, text(kIdentifier, sizeof kIdentifier - 1)});
  }
};
// A function-local static, built once on first use with thread-safe initialisation, so the two
// hashes are not recomputed for every handshake.
const Initial& initial() {
  static const Initial value;
  return value;
}

// The transcript hash becomes HASH(old hash || data), so every later AEAD call is bound to
// everything mixed in before it.
void mixHash(Bytes32& h, std::span<const std::uint8_t> data) {
  h = hash({h, data});
}

// Replaces the chaining key with the first KDF output over `input`; no encryption key is drawn.
void mixKey(SecretKey& chain, std::span<const std::uint8_t> input) {
  kdf({chain.data(), 32}, input, chain.data());
}

// (chain, key) = KDF2(chain, dh) in place.
bool mixDh(SecretKey& chain, SecretKey& key, const SecretKey& priv,
           std::span<const std::uint8_t, 32> pub) {
  // A failed DH makes the whole step fail before the chaining key changes.
  SecretKey shared;
  if (!dh(shared, priv, pub)) return false;
  kdf({chain.data(), 32}, {shared.data(), 32}, chain.data(), key.data());
  return true;
}

}  // namespace

void StaticIdentity::set(const SecretKey& key) {
  privateKey = key;
  publicKey = publicKeyOf(key);
  present = true;
}

void StaticIdentity::clear() {
  privateKey.clear();
  publicKey = {};
  present = false;
}

void Handshake::clear() {
  state = HandshakeState::zeroed;
  Secret::wipe(hash.data(), hash.size());
  chainKey.clear();
  ephemeralPrivate.clear();
  remoteEphemeral = {};
  localIndex = remoteIndex = 0;
}

bool createInitiation(Handshake& hs, const StaticIdentity& local, const PeerKeys& peer,
                      std::uint32_t localIndex, const std::array<std::uint8_t, 12>& timestamp,
                      std::span<std::uint8_t, 148> msg) {
  if (!local.present) return false;
  Handshake next;
  // The responder mixes its own public key at this point in consumeInitiation, so both transcripts
  // start from the responder's static key.
  next.chainKey = SecretKey(initial().chain);
  next.hash = initial().hash;
  mixHash(next.hash, peer.remoteStatic);

  generatePrivateKey(next.ephemeralPrivate);
  const Bytes32 ephemeral = publicKeyOf(next.ephemeralPrivate);
  // Zeroing the message leaves mac1 and mac2 at 116..148 as zeros for the cookie code to fill in.
  std::memset(msg.data(), 0, msg.size());
  storeLe32(msg.data(), kTypeInitiation);
  storeLe32(msg.data() + kInitSenderOffset, localIndex);
  std::memcpy(msg.data() + kInitEphemeralOffset, ephemeral.data(), 32);
  mixKey(next.chainKey, ephemeral);
  mixHash(next.hash, ephemeral);

  SecretKey key;
  if (!mixDh(next.chainKey, key, next.ephemeralPrivate, peer.remoteStatic)) return false;
  // Seals the 32-byte static public key with counter 0, using the hash as associated data. The 32
  // + 16 tag bytes fill 40..88, which ends where the timestamp starts.
  Aead::local().seal(msg.data() + kInitStaticOffset, key.data(), 0, local.publicKey, next.hash);
  mixHash(next.hash, {msg.data() + kInitStaticOffset, 32 + kTagSize});

  SecretKey staticStatic;
  if (!dh(staticStatic, local.privateKey, peer.remoteStatic)) return false;
  kdf({next.chainKey.data(), 32}, {staticStatic.data(), 32}, next.chainKey.data(), key.data());
  // The 12-byte timestamp plus its 16-byte tag fills 88..116, up to the mac1 offset.
  Aead::local().seal(msg.data() + kInitTimestampOffset, key.data(), 0, timestamp, next.hash);
  mixHash(next.hash, {msg.data() + kInitTimestampOffset, kTimestampSize + kTagSize});

  next.localIndex = localIndex;
  next.state = HandshakeState::initiationCreated;
  // `hs` is assigned only after every DH has succeeded, so a failure leaves the old handshake in
  // place.
  hs = next;
  return true;
}

std::optional<ConsumedInitiation> consumeInitiation(const StaticIdentity& local,
                                                    std::span<const std::uint8_t, 148> msg) {
  // The static private key is needed for both DH steps below.
  if (!local.present) return std::nullopt;
  ConsumedInitiation out;
  Handshake& s = out.state;
  s.chainKey = SecretKey(initial().chain);
  s.hash = initial().hash;
  mixHash(s.hash, local.publicKey);

  std::memcpy(s.remoteEphemeral.data(), msg.data() + kInitEphemeralOffset, 32);
  mixKey(s.chainKey, s.remoteEphemeral);
  mixHash(s.hash, s.remoteEphemeral);

  SecretKey key;
  if (!mixDh(s.chainKey, key, local.privateKey, s.remoteEphemeral)) return std::nullopt;
  // Opening fails on a wrong key or a changed byte, so only an initiation sealed to our public key
  // gets past this point.
  if (!Aead::local().open(out.remoteStatic.data(), key.data(), 0,
                          {msg.data() + kInitStaticOffset, 32 + kTagSize}, s.hash))
    return std::nullopt;
  mixHash(s.hash, {msg.data() + kInitStaticOffset, 32 + kTagSize});

  SecretKey staticStatic;
  if (!dh(staticStatic, local.privateKey, out.remoteStatic)) return std::nullopt;
  kdf({s.chainKey.data(), 32}, {staticStatic.data(), 32}, s.chainKey.data(), key.data());
  if (!Aead::local().open(out.timestamp.data(), key.data(), 0,
                          {msg.data() + kInitTimestampOffset, kTimestampSize + kTagSize}, s.hash))
    return std::nullopt;
  mixHash(s.hash, {msg.data() + kInitTimestampOffset, kTimestampSize + kTagSize});

  // The sender's index is kept as the remote index, so the response and later transport messages
  // can address it.
  s.remoteIndex = loadLe32(msg.data() + kInitSenderOffset);
  s.state = HandshakeState::initiationConsumed;
  return out;
}

bool createResponse(Handshake& hs, const PeerKeys& peer, std::uint32_t localIndex,
                    std::span<std::uint8_t, 92> msg) {
  // A response can only follow an initiation we have accepted. Calling this twice fails, because
  // the state has already moved on.
  if (hs.state != HandshakeState::initiationConsumed) return false;
  Handshake next = hs;
  std::memset(msg.data(), 0, msg.size());
  storeLe32(msg.data(), kTypeResponse);
  storeLe32(msg.data() + kRespSenderOffset, localIndex);
  // The receiver field echoes the initiator's sender index from its initiation.
  storeLe32(msg.data() + kRespReceiverOffset, next.remoteIndex);

  generatePrivateKey(next.ephemeralPrivate);
  const Bytes32 ephemeral = publicKeyOf(next.ephemeralPrivate);
  std::memcpy(msg.data() + kRespEphemeralOffset, ephemeral.data(), 32);
  mixKey(next.chainKey, ephemeral);
  mixHash(next.hash, ephemeral);

  SecretKey shared;
  if (!dh(shared, next.ephemeralPrivate, next.remoteEphemeral)) return false;
  mixKey(next.chainKey, {shared.data(), 32});
  if (!dh(shared, next.ephemeralPrivate, peer.remoteStatic)) return false;
  mixKey(next.chainKey, {shared.data(), 32});

  SecretKey tau, key;
  // Three KDF outputs: the new chaining key, tau (which is mixed into the hash) and the key that
  // seals the empty payload, all keyed by the preshared key.
  kdf({next.chainKey.data(), 32}, {peer.presharedKey.data(), 32}, next.chainKey.data(), tau.data(),
      key.data());
  mixHash(next.hash, {tau.data(), 32});
  // With no plaintext, only the 16-byte tag is written, at 44..60, just before mac1.
  Aead::local().seal(msg.data() + kRespEmptyOffset, key.data(), 0, {}, next.hash);
  mixHash(next.hash, {msg.data() + kRespEmptyOffset, kTagSize});

  next.localIndex = localIndex;
  next.state = HandshakeState::responseCreated;
  hs = next;
  return true;
}

bool consumeResponse(Handshake& hs, const StaticIdentity& local, const PeerKeys& peer,
                     std::span<const std::uint8_t, 92> msg) {
  // Only an initiation we sent can take a response. The local private key is needed for the second
  // DH.
  if (hs.state != HandshakeState::initiationCreated || !local.present) return false;
  Handshake next = hs;
  Bytes32 ephemeral;
  std::memcpy(ephemeral.data(), msg.data() + kRespEphemeralOffset, 32);
  mixKey(next.chainKey, ephemeral);
  mixHash(next.hash, ephemeral);

  SecretKey shared;
  if (!dh(shared, next.ephemeralPrivate, ephemeral)) return false;
  mixKey(next.chainKey, {shared.data(), 32});
  if (!dh(shared, local.privateKey, ephemeral)) return false;
  mixKey(next.chainKey, {shared.data(), 32});

  SecretKey tau, key;
  kdf({next.chainKey.data(), 32}, {peer.presharedKey.data(), 32}, next.chainKey.data(), tau.data(),
      key.data());
  mixHash(next.hash, {tau.data(), 32});
  // The payload is empty, so this buffer is never filled; the open call only checks the tag.
  std::uint8_t empty[1];
  if (!Aead::local().open(empty, key.data(), 0, {msg.data() + kRespEmptyOffset, kTagSize},
                          next.hash))
    return false;
  mixHash(next.hash, {msg.data() + kRespEmptyOffset, kTagSize});

  next.remoteIndex = loadLe32(msg.data() + kRespSenderOffset);
  next.state = HandshakeState::responseConsumed;
  hs = next;
  return true;
}

SessionKeys deriveSession(Handshake& hs, bool initiator) {
  SessionKeys keys;
  SecretKey first, second;
  // The KDF runs with empty input and yields two keys. The initiator sends with the first and
  // receives with the second, and the responder uses them the other way round, so each side's send
  // key is the other's receive key.
  kdf({hs.chainKey.data(), 32}, {}, first.data(), second.data());
  keys.send = initiator ? first : second;
  keys.receive = initiator ? second : first;
  const auto localIndex = hs.localIndex, remoteIndex = hs.remoteIndex;
  // Clearing wipes the hash, the chaining key and the ephemeral key. The two indices are restored
  // afterwards because transport messages are still addressed by them.
  hs.clear();
  hs.localIndex = localIndex;
  hs.remoteIndex = remoteIndex;
  return keys;
}

}  // namespace harbrix::engine
