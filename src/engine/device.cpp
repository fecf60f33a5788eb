/*
 * Runs a Device's lifecycle, holding configMutex_ through each move between down, up and closed.
 * The constructor builds the two batch pools and the worker pool, whose callback encrypts or
 * decrypts by the batch's direction, and then starts the long-lived threads; receiver threads come
 * and go with the Bind. Receiver indices map to a peer and, once a session exists, to its keypair;
 * retiring a keypair invalidates it and frees its index. Quiescence combines inFlight_, the seams'
 * drained flags and the timer thread's parked flag. waitIdle re-checks these under idleMutex_ each
 * time it is woken.
 */
#include "engine/device.h"

#include <algorithm>
#include <cerrno>

namespace harbrix::engine {
namespace {

constexpr std::size_t kPipelineDepth = 6;
constexpr std::size_t kMaxBatch = 64;

std::size_t batchOf(std::size_t wanted) {
  // The pool's batch size follows the seam's, limited to 1..64: a batchSize of 0 gives 1, and 128
  // gives 64.
  return std::clamp<std::size_t>(wanted, 1, kMaxBatch);
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle and threads.

Device::Device(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, std::shared_ptr<Clock> clock)
    : tun_(std::move(tun)),
      bind_(std::move(bind)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      settings_(std::make_shared<DeviceSettings>()),
      outPool_(true, kPipelineDepth, batchOf(tun_->batchSize())),
      inPool_(false, kPipelineDepth, batchOf(bind_->batchSize())) {
  // The pool initialisers above read tun_ and bind_, which works because both members are declared
  // before the pools. The mtu is read again on each up().
  mtu_ = tun_->mtu();
  tun_->onDrained([this] { wakeIdleWaiters(); });
  bind_->onDrained([this] { wakeIdleWaiters(); });
  // At least one worker runs even when hardware_concurrency() reports 0. The pool exists before
  // the threads below are started.
  workers_ = std::make_unique<WorkerPool>(std::max(1u, std::thread::hardware_concurrency()),
                                          [this](Batch& b, std::size_t begin, std::size_t end) {
                                            if (b.outbound)
                                              encrypt(b, begin, end);
                                            else
                                              decrypt(b, begin, end);
                                          });
  tunReader_ = std::thread([this] { tunReaderLoop(); });
  sender_ = std::thread([this] { senderLoop(); });
  writer_ = std::thread([this] { writerLoop(); });
  handshakeThread_ = std::thread([this] { handshakeLoop(); });
  timerThread_ = std::thread([this] { timerLoop(); });
}

Device::~Device() {
  close();
}

std::shared_ptr<const DeviceSettings> Device::settings() const {
  std::lock_guard lock(settingsMutex_);
  return settings_;
}

int Device::openBindLocked(std::uint16_t port) {
  std::vector<ReceiveFunc> fns;
  std::uint16_t actual = 0;
  // On failure, actualPort_, the mark and the receivers stay as they were.
  if (int rc = bind_->open(port, actual, fns); rc != 0) return rc;
  actualPort_ = actual;
  // Applied after every open, so a rebind keeps the configured fwmark.
  if (fwmark_ != 0) bind_->setMark(fwmark_);
  startReceiversLocked(std::move(fns));
  return 0;
}

void Device::dispatchBatch(Batch* batch, std::size_t count, BatchPool& pool, Sequencer& sequencer) {
  batch->count = count;
  // An empty batch goes straight back to the pool and is never counted as in flight.
  if (count == 0) {
    pool.put(batch);
    return;
  }
  // Counted before submit, so idleNow cannot read zero while the batch is with the workers.
  inFlight_.fetch_add(1);
  workers_->submit(*batch, sequencer);
}

void Device::startReceiversLocked(std::vector<ReceiveFunc> fns) {
  for (auto& fn : fns) receivers_.emplace_back([this, fn = std::move(fn)] { receiverLoop(fn); });
}

void Device::stopReceiversLocked() {
  // The Bind is closed before the joins, which wait for every receiver thread to return.
  bind_->close();
  for (auto& t : receivers_)
    if (t.joinable()) t.join();
  receivers_.clear();
}

int Device::up() {
  std::lock_guard lock(configMutex_);
  if (state_ == State::closed) return -ENODEV;
  if (state_ == State::up) return 0;
  mtu_ = tun_->mtu();
  if (int rc = openBindLocked(listenPort_); rc != 0) return rc;
  state_ = State::up;
  // Peers with a keepalive are collected under the locks and sent to after the locks are released,
  // so sendKeepalive runs while none of them is held.
  std::vector<std::shared_ptr<Peer>> keepalive;
  {
    std::shared_lock peersLock(peersMutex_);
    for (auto& [key, peer] : peers_) {
      std::lock_guard peerLock(peer->mutex);
      if (peer->persistentKeepalive != 0) keepalive.push_back(peer);
    }
  }
  for (auto& peer : keepalive) sendKeepalive(peer);
  return 0;
}

int Device::down() {
  std::lock_guard lock(configMutex_);
  if (state_ == State::closed) return -ENODEV;
  if (state_ == State::down) return 0;
  state_ = State::down;
  stopReceiversLocked();
  std::shared_lock peersLock(peersMutex_);
  for (auto& [key, peer] : peers_) {
    std::lock_guard peerLock(peer->mutex);
    // Forgets each peer's keypairs, handshake and timers; the peer and its configuration stay.
    resetPeerLocked(*peer);
  }
  return 0;
}

int Device::bindUpdate() {
  std::lock_guard lock(configMutex_);
  if (state_ == State::closed) return -ENODEV;
  if (state_ != State::up) return 0;
  stopReceiversLocked();
  // Reuses the configured port, or else the one bound before; e.g. with listenPort_ 0 and
  // actualPort_ 40000 it tries 40000 first, then any free port.
  const std::uint16_t port = listenPort_ != 0 ? listenPort_ : actualPort_;
  int rc = openBindLocked(port);
  // The old port may be gone (taken by someone else meanwhile): any port
  // beats none, since peers learn our new endpoint from our packets.
  if (rc != 0 && listenPort_ == 0) rc = openBindLocked(0);
  // A failed rebind leaves the device down with no receivers.
  if (rc != 0) state_ = State::down;
  return rc;
}

void Device::close() {
  // Held to the end: a second caller returns only once the threads are
  // joined (the owner may destroy the device right after its call).
  std::lock_guard closing(closeMutex_);
  {
    std::lock_guard lock(configMutex_);
    // Only the first caller goes on; a later one waits on closeMutex_ and then returns here.
    if (state_ == State::closed) return;
    state_ = State::closed;
    stopping_ = true;
    tun_->close();
    stopReceiversLocked();
  }
  wakeIdleWaiters();  // a closed device counts as idle
  // Order: producers first (reader, receivers), then the sequencing threads
  // drain what is in flight (the workers still run for them), then the rest.
  outPool_.stop();
  inPool_.stop();
  if (tunReader_.joinable()) tunReader_.join();
  outSequencer_.stop();
  inSequencer_.stop();
  if (sender_.joinable()) sender_.join();
  if (writer_.joinable()) writer_.join();
  workers_->stop();
  {
    std::lock_guard lock(handshakeMutex_);
    handshakeStop_ = true;
    handshakeCv_.notify_all();
  }
  if (handshakeThread_.joinable()) handshakeThread_.join();
  // Rings the timer thread's alarm so that a sleeping timer thread wakes before the join.
  clock_->ring(alarm_);
  if (timerThread_.joinable()) timerThread_.join();

  // Other holders of a shared_ptr may still reach a peer, so each peer is reset, loses its
  // preshared key and is marked removed before the map drops it.
  std::unique_lock peersLock(peersMutex_);
  for (auto& [key, peer] : peers_) {
    std::lock_guard peerLock(peer->mutex);
    resetPeerLocked(*peer);
    peer->keys.presharedKey.clear();
    peer->removed = true;
  }
  peers_.clear();
  allowedIps_.clear();
  std::unique_lock identityLock(identityMutex_);
  identity_.clear();
}

void Device::wakeIdleWaiters() {
  // Returns cheaply when nobody waits; waitIdle raises idleWaiters_ before it takes idleMutex_.
  if (idleWaiters_.load() == 0) return;
  std::lock_guard lock(idleMutex_);
  // Notifying under idleMutex_ means a waiter between its check and its sleep cannot miss the
  // wake, since it holds the mutex for that whole span.
  idleCv_.notify_all();
}

bool Device::idleNow() {
  if (state_ == State::closed) return true;
  // Work moves from the Tun, the Bind and the timer thread into the in-flight
  // count before they let go of it, so they are read first: read the other
  // way round, a batch could be counted in neither (the count read before
  // the reader added it, the Bind read after it had let go).
  if (!timerParked_.load() || !tun_->drained() || !bind_->drained()) return false;
  if (inFlight_.load() != 0) return false;
  // The timer thread sleeps, but time may have moved past a deadline since.
  const auto now = clock_->now();
  std::shared_lock peersLock(peersMutex_);
  for (auto& [key, peer] : peers_) {
    std::lock_guard lock(peer->mutex);
    for (const auto& deadline : peer->timers)
      if (deadline && *deadline <= now) return false;
  }
  return true;
}

bool Device::waitIdle(std::chrono::milliseconds limit) {
  // Registering before the wait means a wakeIdleWaiters call that lands during the first check
  // still notifies.
  idleWaiters_.fetch_add(1);
  bool idle;
  {
    std::unique_lock lock(idleMutex_);
    // idleNow runs under idleMutex_, once at the start and again after each wake. wait_for returns
    // the predicate's last value, so false means the limit passed first.
    idle = idleCv_.wait_for(lock, limit, [&] { return idleNow(); });
  }
  idleWaiters_.fetch_sub(1);
  return idle;
}

void Device::resetPeerLocked(Peer& peer) {
  retireKeypair(peer.previous);
  retireKeypair(peer.current);
  retireKeypair(peer.next);
  // The handshake's index is freed only when a handshake may hold one; a null keypair matches only
  // an entry without a keypair, which is a handshake's.
  if (peer.handshake.state != HandshakeState::zeroed || peer.handshake.localIndex != 0)
    freeIndex(peer.handshake.localIndex, nullptr);
  peer.handshake.clear();
  peer.staged.clear();
  for (auto& t : peer.timers) t.reset();
  peer.handshakeAttempts = 0;
  peer.needAnotherKeepalive = false;
  peer.sentLastMinuteHandshake = false;
  peer.lastSentHandshake.reset();
}

void Device::removePeerLocked(const std::shared_ptr<Peer>& peer) {
  // The routes and the map entry go before the peer lock is taken; the caller holds peersMutex_
  // exclusively.
  allowedIps_.removeValue(peer.get());
  peers_.erase(peer->publicKey);
  std::lock_guard peerLock(peer->mutex);
  resetPeerLocked(*peer);
  peer->removed = true;
}

std::uint32_t Device::allocateIndex(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lock(indexMutex_);
  for (;;) {
    const std::uint32_t index = randomU32();
    // Zero is skipped and collisions are retried; elsewhere a localIndex of 0 means no index is
    // held.
    if (index == 0 || indices_.count(index) != 0) continue;
    // A null keypair marks the index as held by a handshake in progress.
    indices_.emplace(index, IndexEntry{peer, nullptr});
    return index;
  }
}

void Device::freeIndex(std::uint32_t index, const Keypair* keypair) {
  std::unique_lock lock(indexMutex_);
  auto it = indices_.find(index);
  // The entry is erased only when it holds this same keypair (or none, for nullptr), so an index
  // that now belongs to another keypair or to a handshake stays.
  if (it != indices_.end() && it->second.keypair.get() == keypair) indices_.erase(it);
}

void Device::retireKeypair(std::shared_ptr<Keypair>& keypair) {
  if (!keypair) return;
  // Marked invalid before the reference is dropped, for any other holder of the shared_ptr.
  keypair->valid = false;
  freeIndex(keypair->localIndex, keypair.get());
  keypair.reset();
}

void Device::sendDatagrams(std::span<const std::vector<std::uint8_t>> datagrams,
                           const Endpoint& to) {
  std::vector<std::span<const std::uint8_t>> spans;
  spans.reserve(datagrams.size());
  for (const auto& d : datagrams) spans.emplace_back(d);
  // The spans point into datagrams and are valid only during the send; an empty list sends
  // nothing.
  if (!spans.empty()) bind_->send(spans, to);
}

}  // namespace harbrix::engine

namespace harbrix::engine {

void Device::installKeypair(Peer& peer, std::shared_ptr<Keypair> keypair) {
  if (keypair->initiator) {
    // E.g. with previous A, current B and next C, an initiator keypair D retires A, moves C to
    // previous, retires B and becomes current. Without a next keypair, A is retired, B becomes
    // previous and D becomes current.
    if (peer.next) {
      // The unconfirmed responder keypair is still newer than current.
      retireKeypair(peer.previous);
      peer.previous = std::move(peer.next);
      retireKeypair(peer.current);
    } else {
      retireKeypair(peer.previous);
      peer.previous = std::move(peer.current);
    }
    peer.current = std::move(keypair);
  } else {
    // A responder keypair replaces any unconfirmed next and retires previous; current stays in use
    // until next is confirmed.
    retireKeypair(peer.next);
    peer.next = std::move(keypair);
    retireKeypair(peer.previous);
  }
}

std::shared_ptr<Keypair> Device::makeKeypair(Peer& peer, Handshake& hs, bool initiator) {
  auto kp = std::make_shared<Keypair>();
  // The indices are copied and the session is derived before hs.clear() wipes the handshake.
  kp->localIndex = hs.localIndex;
  kp->remoteIndex = hs.remoteIndex;
  SessionKeys keys = deriveSession(hs, initiator);
  kp->sendKey = keys.send;
  kp->receiveKey = keys.receive;
  kp->initiator = initiator;
  kp->created = clock_->now();
  kp->peer = &peer;
  hs.clear();
  return kp;
}

}  // namespace harbrix::engine
