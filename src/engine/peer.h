#pragma once
// A peer and its session keypairs.
//
// Locking: Peer::mutex guards every plain field of a Peer (handshake,
// keypairs, endpoint, staged packets, timers). The counters are atomics.
// Device-wide lock order: Device::peersMutex_ -> Peer::mutex ->
// Device::indexMutex_; no lock is held across packet crypto.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/clock.h"
#include "engine/cookie.h"
#include "engine/noise.h"
#include "engine/replay_window.h"

namespace harbrix::engine {

class Peer;

// The keys of one session. Immutable once installed except for the send
// counter (atomic), the replay window (its own mutex) and `valid`. Shared
// with the packets in flight, so a retired keypair lives until the last of
// them is done; its keys are wiped by SecretKey's destructor.
struct Keypair {
  SecretKey sendKey;
  SecretKey receiveKey;
  std::atomic<std::uint64_t> sendCounter{0};
  std::mutex replayMutex;
  ReplayWindow replay;  // guarded by replayMutex
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  bool initiator = false;
  Clock::Duration created{};
  std::atomic<bool> valid{true};  // false once retired
  Peer* peer = nullptr;           // the owner outlives its use by packets (they hold it)
};

// The named timers of a peer, each a deadline on the device clock.
enum class PeerTimer {
  retransmitHandshake,  // REKEY_TIMEOUT + jitter after an initiation: retry or give up
  sendKeepalive,        // KEEPALIVE_TIMEOUT after data was received with nothing sent back
  newHandshake,         // KEEPALIVE + REKEY_TIMEOUT + jitter after data was sent, nothing received
  zeroKeyMaterial,      // 3 x REJECT_AFTER_TIME after the last session was derived
  persistentKeepalive,  // the interval after any authenticated packet in either direction
};
inline constexpr std::size_t kPeerTimerCount = 5;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  explicit Peer(const Bytes32& key) : publicKey(key) {
    keys.remoteStatic = key;
    cookies.init(key);
  }

  const Bytes32 publicKey;
  std::mutex mutex;

  // --- guarded by mutex ---
  Handshake handshake;
  PeerKeys keys;  // the peer's static key and the preshared key
  CookieGenerator cookies;
  std::shared_ptr<Keypair> previous, current, next;
  std::optional<Endpoint> endpoint;
  std::uint16_t persistentKeepalive = 0;         // seconds, 0 = off
  std::deque<std::vector<std::uint8_t>> staged;  // packets waiting for a session
  std::array<std::optional<Clock::Duration>, kPeerTimerCount> timers;
  int handshakeAttempts = 0;
  bool needAnotherKeepalive = false;
  bool sentLastMinuteHandshake = false;
  std::optional<Clock::Duration> lastSentHandshake;
  std::optional<Clock::Duration> lastInitiationConsumed;
  std::array<std::uint8_t, 12> greatestTimestamp{};  // of initiations received
  std::array<std::uint8_t, 12> lastSentTimestamp{};  // of initiations sent
  bool removed = false;

  // --- atomics ---
  std::atomic<std::uint64_t> txBytes{0};
  std::atomic<std::uint64_t> rxBytes{0};
  std::atomic<std::int64_t> lastHandshakeWallNs{0};  // 0 = never
};

}  // namespace harbrix::engine
