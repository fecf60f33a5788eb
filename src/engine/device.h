#pragma once
// harbrix::engine::Device: one WireGuard interface with the obfuscation
// parameters, running on a Tun and a Bind.
//
// Threads: the Device owns its threads (a TUN reader, one receiver per
// receive function of the Bind, one crypto worker per core, a sender, a TUN
// writer, a handshake worker and a timer thread). Every public member
// function is thread-safe and may be called from any other thread (an Asio
// loop, say); none may be called from inside a Tun or Bind callback.
//
// Lifecycle (an explicit state machine, State below):
//   down   -- constructed; configuration is accepted, no socket is open,
//             packets read from the Tun are dropped.
//   up     -- up() opened the Bind on the configured listen_port; handshakes
//             and data flow.
//   closed -- close() (or the destructor) stopped every thread and released
//             the Tun and the Bind; every call after it fails with -ENODEV
//             (ipcGet() returns "errno=-19\n").
// down <-> up any number of times; down() forgets every session key.
//
// The inside is split over device.cpp (lifecycle, threads),
// device_config.cpp (set and get), device_send.cpp (TUN -> network),
// device_receive.cpp (network -> TUN and handshakes) and device_timers.cpp
// (the named timers).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/allowed_ips.h"
#include "engine/bind.h"
#include "engine/clock.h"
#include "engine/config_text.h"
#include "engine/cookie.h"
#include "engine/noise.h"
#include "engine/obfuscation.h"
#include "engine/peer.h"
#include "engine/pipeline.h"
#include "engine/rate_limiter.h"
#include "engine/tun.h"
#include "shared/secret.h"

namespace harbrix::engine {

// Values the packet path reads; replaced as a whole by set, read as a
// snapshot once per batch.
struct DeviceSettings {
  Obfuscation obfuscation;
  Clock::Duration rekeyAfterTime = kRekeyAfterTime;
  Clock::Duration rejectAfterTime = kRejectAfterTime;
  Clock::Duration rekeyTimeout = kRekeyTimeout;
  Clock::Duration keepaliveTimeout = kKeepaliveTimeout;
  int maxHandshakeAttempts = kMaxTimerHandshakes;
  bool disableCookies = false;
};

class Device {
 public:
  // The clock defaults to SystemClock. Starts the packet threads; the Device
  // is down until up().
  Device(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind,
         std::shared_ptr<Clock> clock = nullptr);
  ~Device();  // close()
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies "key=value\n" lines of the userspace configuration protocol
  // (the body of a "set=1" request, without the "set=1" line and without the
  // closing empty line; an empty line ends the text early). Device keys:
  // private_key, listen_port, fwmark, replace_peers, jc, jmin, jmax, s1..s4,
  // h1..h4 ("N" or "A-B"), i1..i5, rekey_after_time, rekey_timeout,
  // reject_after_time, keepalive_timeout (seconds), max_handshake_attempts
  // (retries of an unanswered initiation before the peer's queued packets
  // are dropped),
  // disable_cookies (0/1), header_protection_key, content_padding_addition,
  // random_trailers (refused when turned on). Peer keys after public_key:
  // remove, update_only, preshared_key, endpoint,
  // persistent_keepalive_interval, replace_allowed_ips, allowed_ip,
  // protocol_version.
  // The whole text is checked before anything is applied: on error nothing
  // changes. Returns 0, or a negative errno for the "errno=" reply:
  // -EINVAL (malformed or inconsistent), -EPROTO (bad protocol_version),
  // -EOPNOTSUPP (a key this engine does not support turned on),
  // -EADDRINUSE (listen_port taken), -ENODEV (closed). When `message` is
  // given it receives a one-line explanation (never containing a key).
  int ipcSet(std::string_view text, std::string* message = nullptr);

  // The runtime text of a "get=1" request: private_key, listen_port, fwmark,
  // then per peer public_key, preshared_key, protocol_version, endpoint,
  // last_handshake_time_sec/_nsec, tx_bytes, rx_bytes,
  // persistent_keepalive_interval, allowed_ip...; ends with "errno=0\n"
  // (without the final empty line of the socket framing). It holds the
  // private and preshared keys.
  Secret ipcGet();

  // Opens the Bind (on the configured port) and starts handshaking.
  // Returns 0 or a negative errno.
  int up();
  // Closes the Bind and forgets every session. Returns 0 or a negative errno.
  int down();
  // Rebinds after a network change: closes and reopens the Bind on the same
  // port when up (a no-op when down). Returns 0 or a negative errno.
  int bindUpdate();
  // Stops every thread, closes the Tun and the Bind and wipes all keys.
  // Idempotent; joins the engine's threads, so never call it from a Tun or
  // Bind callback.
  void close();

  // Blocks until the device has nothing left to do: no packet or datagram
  // waits in the Tun or the Bind or travels between its threads, no handshake
  // is queued, and the timer thread sleeps with no deadline due on the clock.
  // Tests use it (with the in-memory seams and a ManualClock) to know that
  // every effect of what they did has happened before they look, or move
  // time on. Over seams that cannot tell what they hold (Tun::drained()) it
  // covers the engine's own threads only. Returns false when `limit` (real
  // time) passed first; true at once once the device is closed.
  bool waitIdle(std::chrono::milliseconds limit);

 private:
  enum class State {
    down,    // configured, no socket open, packets dropped
    up,      // sockets open, handshakes and data flow
    closed,  // threads stopped, seams released; final
  };

  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null: a handshake in progress
  };

  struct HandshakeItem {
    MessageKind kind;
    Endpoint source;
    std::size_t length;      // message without prefix
    std::size_t wireLength;  // datagram
    std::array<std::uint8_t, kInitiationSize> bytes;
  };

  // --- device.cpp ---
  std::shared_ptr<const DeviceSettings> settings() const;
  void startReceiversLocked(std::vector<ReceiveFunc> fns);
  void stopReceiversLocked();
  int openBindLocked(std::uint16_t port);
  void resetPeerLocked(Peer& peer);                                // peer.mutex held
  void removePeerLocked(const std::shared_ptr<Peer>& peer);        // peersMutex_ held exclusively
  std::uint32_t allocateIndex(const std::shared_ptr<Peer>& peer);  // peer.mutex held
  void freeIndex(std::uint32_t index, const Keypair* keypair);
  void retireKeypair(std::shared_ptr<Keypair>& keypair);  // peer.mutex held
  // Rotates a fresh keypair in: an initiator's becomes current at once, a
  // responder's waits as next until the initiator's first packet confirms it.
  void installKeypair(Peer& peer, std::shared_ptr<Keypair> keypair);  // peer.mutex held
  std::shared_ptr<Keypair> makeKeypair(Peer& peer, Handshake& hs, bool initiator);
  void sendDatagrams(std::span<const std::vector<std::uint8_t>> datagrams, const Endpoint& to);
  bool idleNow();
  // Wakes waitIdle() callers; costs one atomic load when there are none.
  void wakeIdleWaiters();
  // Hands the first `count` slots of a filled batch to the workers, or the
  // batch back to `pool` when none is to be processed.
  void dispatchBatch(Batch* batch, std::size_t count, BatchPool& pool, Sequencer& sequencer);
  // A batch or handshake handed to another thread is done with.
  void finishedWork() {
    if (inFlight_.fetch_sub(1) == 1) wakeIdleWaiters();
  }

  // --- device_send.cpp ---
  void tunReaderLoop();
  void senderLoop();
  void encrypt(Batch& batch, std::size_t begin, std::size_t end);
  void sendInitiation(const std::shared_ptr<Peer>& peer, bool retry);
  void sendKeepalive(const std::shared_ptr<Peer>& peer);
  void flushStaged(const std::shared_ptr<Peer>& peer);
  // Seals one packet (empty = keepalive) into `out` for the peer's current
  // keypair; false when there is none fit to send with.
  bool sealOne(Peer& peer, const DeviceSettings& s, std::span<const std::uint8_t> packet, int mtu,
               std::vector<std::uint8_t>& out);  // peer.mutex held
  bool keypairUsable(const Keypair* kp, const DeviceSettings& s, Clock::Duration now) const;
  // The keypair we just sent on is old or used enough to start a new
  // handshake (age counts only for a session we initiated).
  bool rekeyDue(const Keypair& kp, const DeviceSettings& s, Clock::Duration now) const;

  // --- device_receive.cpp ---
  void receiverLoop(ReceiveFunc fn);
  void writerLoop();
  void handshakeLoop();
  void decrypt(Batch& batch, std::size_t begin, std::size_t end);
  // Sorts one received datagram: handshakes to the queue, transport into
  // the slot (true when the slot is to be decrypted).
  bool classify(Slot& slot, const DeviceSettings& s, std::size_t& queued);
  void finishInbound(Batch& batch);
  void handleHandshake(HandshakeItem& item, bool underLoad);
  void handleInitiation(HandshakeItem& item, bool underLoad, const DeviceSettings& s);
  void handleResponse(HandshakeItem& item, bool underLoad, const DeviceSettings& s);
  void handleCookieReply(HandshakeItem& item);
  bool passesCookieCheck(HandshakeItem& item, bool underLoad, const DeviceSettings& s,
                         std::uint32_t senderIndex);
  bool receivedWithKeypair(Peer& peer, const std::shared_ptr<Keypair>& kp);  // peer.mutex held

  // --- device_timers.cpp (hooks need peer.mutex held) ---
  void timerLoop();
  void arm(Peer& peer, PeerTimer timer, Clock::Duration deadline);
  void disarm(Peer& peer, PeerTimer timer) { peer.timers[std::size_t(timer)].reset(); }
  bool armed(const Peer& peer, PeerTimer timer) const {
    return peer.timers[std::size_t(timer)].has_value();
  }
  Clock::Duration jitter() const;
  void onDataSent(Peer& peer, const DeviceSettings& s);
  void onDataReceived(Peer& peer, const DeviceSettings& s);
  void onAnyAuthenticatedPacketSent(Peer& peer);
  void onAnyAuthenticatedPacketReceived(Peer& peer);
  void onAnyAuthenticatedPacketTraversal(Peer& peer);
  void onHandshakeInitiated(Peer& peer, const DeviceSettings& s);
  void onHandshakeComplete(Peer& peer);
  void onSessionDerived(Peer& peer, const DeviceSettings& s);
  void fire(const std::shared_ptr<Peer>& peer, PeerTimer timer);

  // --- the seams and the clock (set at construction) ---
  std::unique_ptr<Tun> tun_;
  std::unique_ptr<Bind> bind_;
  std::shared_ptr<Clock> clock_;
  std::atomic<int> mtu_{1420};

  // Serialises close() calls whole (taken before configMutex_).
  std::mutex closeMutex_;
  // --- guarded by configMutex_: serialises the public calls ---
  std::mutex configMutex_;
  std::atomic<State> state_{State::down};
  std::uint16_t listenPort_ = 0;  // configured
  std::uint16_t actualPort_ = 0;  // bound
  std::uint32_t fwmark_ = 0;
  std::vector<std::thread> receivers_;

  // --- the static identity ---
  mutable std::shared_mutex identityMutex_;
  StaticIdentity identity_;
  std::mutex cookieMutex_;
  CookieChecker cookieChecker_;  // guarded by cookieMutex_
  RateLimiter rateLimiter_;

  // --- peers and routes ---
  mutable std::shared_mutex peersMutex_;
  std::map<Bytes32, std::shared_ptr<Peer>> peers_;
  AllowedIps<Peer*> allowedIps_;

  // --- receiver indices ---
  mutable std::shared_mutex indexMutex_;
  std::unordered_map<std::uint32_t, IndexEntry> indices_;

  mutable std::mutex settingsMutex_;
  std::shared_ptr<const DeviceSettings> settings_;

  // --- handshake queue ---
  std::mutex handshakeMutex_;
  std::condition_variable handshakeCv_;
  std::deque<HandshakeItem> handshakes_;
  bool handshakeStop_ = false;
  Clock::Duration underLoadUntil_{};  // handshake thread only

  // --- pipeline ---
  BatchPool outPool_;
  BatchPool inPool_;
  Sequencer outSequencer_;
  Sequencer inSequencer_;
  std::unique_ptr<WorkerPool> workers_;
  std::atomic<bool> stopping_{false};
  std::atomic<Clock::Duration::rep> nextWake_{0};
  // --- quiescence (waitIdle()): the atomics are seq_cst so that a waiter
  // and a thread going idle never miss each other ---
  std::atomic<std::int64_t> inFlight_{0};  // batches and handshakes between threads
  std::atomic<bool> timerParked_{false};   // the timer thread sleeps
  std::atomic<int> idleWaiters_{0};
  std::mutex idleMutex_;
  std::condition_variable idleCv_;
  Clock::Alarm alarm_;  // the timer thread's
  std::thread tunReader_, sender_, writer_, handshakeThread_, timerThread_;
};

}  // namespace harbrix::engine
