// TUN -> network: routing, staging, encryption, sending; initiations and
// keepalives.

#include <cerrno>
#include <cstring>

#include "engine/device.h"
#include "engine/transport.h"

namespace harbrix::engine {

// A keypair can carry data only when it exists, is still marked valid, is younger than
// rejectAfterTime and has sent fewer than kRejectAfterMessages packets; callers check the counter
// again after reserving one with fetch_add.
bool Device::keypairUsable(const Keypair* kp, const DeviceSettings& s, Clock::Duration now) const {
  return kp != nullptr && kp->valid.load(std::memory_order_relaxed) &&
         now - kp->created < s.rejectAfterTime &&
         kp->sendCounter.load(std::memory_order_relaxed) < kRejectAfterMessages;
}

// Reads batches of packets from the TUN device and routes each to a peer by destination. Each
// consecutive run of one peer's packets then gets send counters under that peer's lock, and
// packets without a usable session are staged. The ready part of the batch goes to dispatchBatch,
// and senderLoop later pops batches from outSequencer_. The loop ends on a null batch, an EBADF
// read or stopping_.
void Device::tunReaderLoop() {
  std::vector<std::span<std::uint8_t>> bufs;
  std::vector<std::size_t> sizes;
  std::vector<std::shared_ptr<Peer>> wantHandshake;
  unsigned reads = 0;
  for (;;) {
    Batch* batch = outPool_.get();
    if (batch == nullptr) return;
    const std::size_t capacity = batch->slots.size();
    bufs.clear();
    // Each span covers the whole slot buffer; the read puts each packet at offset kTunHeadroom,
    // which is where routing and encryption look for it.
    for (auto& slot : batch->slots) bufs.emplace_back(slot.buffer.get(), kSlotBufferSize);
    sizes.assign(capacity, 0);
    const int n = tun_->read(bufs, sizes, kTunHeadroom);
    if (n == -EBADF || stopping_) {
      outPool_.put(batch);
      return;
    }
    // No packets, another error, or a device that is not up: the batch goes back unused, and after
    // an error a 1 ms sleep keeps a persistent failure from spinning.
    if (n <= 0 || state_ != State::up) {
      outPool_.put(batch);
      if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // (++reads & 1023) == 0 holds on every 1024th successful read, so the MTU is refreshed then
    // and not on each batch.
    if ((++reads & 1023) == 0) mtu_ = tun_->mtu();
    // The batch keeps this settings snapshot, and encrypt and senderLoop read it from there.
    batch->settings = settings();
    batch->mtu = mtu_;
    const DeviceSettings& s = *batch->settings;
    const auto now = clock_->now();

    // Route every packet, then give each run of one peer's packets their
    // counters under one lock.
    std::size_t kept = 0;
    {
      std::shared_lock peersLock(peersMutex_);
      // A read reporting more packets than there are slots is clamped to capacity.
      const std::size_t count = std::min(static_cast<std::size_t>(n), capacity);
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t length = std::min(sizes[k], kMaxPacketSize);
        Slot& src = batch->slots[k];
        bool v6 = false;
        const std::uint8_t* dst = packetAddress(src.buffer.get() + kTunHeadroom, length, true, v6);
        // Packets with no parsable address or no matching allowed-IP route are dropped. Kept ones
        // move to the front by buffer swaps, so slots [0, kept) hold the routed packets in read
        // order.
        if (dst == nullptr) continue;
        Peer* peer = allowedIps_.lookup(v6, dst);
        if (peer == nullptr) continue;
        if (k != kept) std::swap(batch->slots[kept].buffer, src.buffer);
        Slot& slot = batch->slots[kept++];
        slot.length = length;
        // Routes hold only peers in peers_ (both change under the exclusive
        // lock), so the peer is alive here.
        if (!slot.peer || slot.peer.get() != peer) slot.peer = peer->shared_from_this();
      }
    }
    wantHandshake.clear();
    std::size_t ready = 0;
    // Runs are consecutive slots of one peer. For peers A, A, B, A the runs are [0,2), [2,3) and
    // [3,4), so A's lock is taken twice.
    for (std::size_t k = 0; k < kept;) {
      std::size_t end = k + 1;
      while (end < kept && batch->slots[end].peer == batch->slots[k].peer) ++end;
      auto peer = batch->slots[k].peer;
      bool handshake = false;
      {
        std::lock_guard lock(peer->mutex);
        const auto& kp = peer->current;
        // With packets already staged, new ones are staged behind them rather than sent, so they
        // cannot overtake the queue.
        const bool usable = keypairUsable(kp.get(), s, now) && peer->staged.empty();
        for (std::size_t j = k; j < end; ++j) {
          Slot& slot = batch->slots[j];
          if (usable) {
            // fetch_add reserves the counter. A value at or past kRejectAfterMessages is not used,
            // and the packet is staged instead.
            const std::uint64_t counter = kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
            if (counter < kRejectAfterMessages) {
              // ready <= j always holds, and a slot before j was already copied into staged or
              // kept, so swapping buffers loses no packet.
              if (ready != j) std::swap(batch->slots[ready].buffer, slot.buffer);
              Slot& r = batch->slots[ready++];
              r.length = slot.length;
              r.peer = peer;
              r.keypair = kp;
              r.counter = counter;
              continue;
            }
          }
          // The queue is bounded by kMaxStagedPackets and the oldest packet is dropped when it is
          // full. The bytes are copied because the slot buffer is reused.
          if (peer->staged.size() >= kMaxStagedPackets) peer->staged.pop_front();
          const std::uint8_t* p = slot.buffer.get() + kTunHeadroom;
          peer->staged.emplace_back(p, p + slot.length);
          handshake = true;
        }
        // A usable session can still ask for a new handshake when rekeyDue says it is old or
        // heavily used.
        if (usable) handshake = handshake || rekeyDue(*kp, s, now);
      }
      if (handshake) wantHandshake.push_back(peer);
      k = end;
    }
    // Slots past ready carry nothing to send; their peer references are released.
    for (std::size_t k = ready; k < kept; ++k) batch->slots[k].peer.reset();
    dispatchBatch(batch, ready, outPool_, outSequencer_);
    // Initiations are sent after the batch is handed on and outside the peer lock, because
    // sendInitiation and flushStaged take peer->mutex themselves.
    for (auto& peer : wantHandshake) {
      bool staged;
      {
        std::lock_guard lock(peer->mutex);
        staged = !peer->staged.empty();
      }
      sendInitiation(peer, false);
      // A session may already exist (the staged packets raced with a
      // handshake that just finished): send them now.
      if (staged) flushStaged(peer);
    }
  }
}

// Seals slots [begin, end) into slot.out. A zero length from sealTransport marks the slot not ok,
// and senderLoop skips it.
void Device::encrypt(Batch& batch, std::size_t begin, std::size_t end) {
  const Obfuscation& obf = batch.settings->obfuscation;
  for (std::size_t k = begin; k < end; ++k) {
    Slot& slot = batch.slots[k];
    slot.outLength =
        sealTransport(slot.out.get(), obf, slot.keypair->sendKey, slot.keypair->remoteIndex,
                      slot.counter, slot.buffer.get() + kTunHeadroom, slot.length, batch.mtu);
    slot.ok = slot.outLength != 0;
  }
}

// Takes batches in order from outSequencer_ and waits for their encryption to finish. It then
// sends each peer run's sealed datagrams in one bind_->send to that peer's endpoint and returns
// the batch to outPool_.
void Device::senderLoop() {
  for (;;) {
    Batch* batch = outSequencer_.pop();
    if (batch == nullptr) return;
    batch->waitDone();
    const DeviceSettings& s = *batch->settings;
    for (std::size_t k = 0; k < batch->count;) {
      std::size_t end = k + 1;
      auto& peer = batch->slots[k].peer;
      while (end < batch->count && batch->slots[end].peer == peer) ++end;
      std::optional<Endpoint> to;
      {
        std::lock_guard lock(peer->mutex);
        // The endpoint is copied under the lock so the send itself runs unlocked.
        to = peer->endpoint;
      }
      batch->sendSpans.clear();
      std::uint64_t bytes = 0;
      for (std::size_t j = k; j < end; ++j) {
        const Slot& slot = batch->slots[j];
        if (!slot.ok) continue;
        batch->sendSpans.emplace_back(slot.out.get(), slot.outLength);
        bytes += slot.outLength;
      }
      // Byte counts and timer hooks are updated only when the send returns 0; with no endpoint or
      // no sealed slot the run is simply dropped.
      if (to && !batch->sendSpans.empty() && bind_->send(batch->sendSpans, *to) == 0) {
        peer->txBytes.fetch_add(bytes, std::memory_order_relaxed);
        std::lock_guard lock(peer->mutex);
        onAnyAuthenticatedPacketTraversal(*peer);
        onAnyAuthenticatedPacketSent(*peer);
        onDataSent(*peer, s);
      }
      k = end;
    }
    outPool_.put(batch);
    finishedWork();
  }
}

// Rekey after kRekeyAfterMessages sends by either side, or after rekeyAfterTime only when this
// side initiated the session.
bool Device::rekeyDue(const Keypair& kp, const DeviceSettings& s, Clock::Duration now) const {
  return kp.sendCounter.load(std::memory_order_relaxed) > kRekeyAfterMessages ||
         (kp.initiator && now - kp.created >= s.rekeyAfterTime);
}

// Callers hold peer.mutex. Returns false when there is no usable session or the counter is
// exhausted; an empty packet seals a keepalive.
bool Device::sealOne(Peer& peer, const DeviceSettings& s, std::span<const std::uint8_t> packet,
                     int mtu, std::vector<std::uint8_t>& out) {
  const auto& kp = peer.current;
  if (!keypairUsable(kp.get(), s, clock_->now())) return false;
  const std::uint64_t counter = kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
  if (counter >= kRejectAfterMessages) return false;
  // plain is zero-filled and holds kPaddingMultiple bytes beyond the packet, while sealTransport
  // is told only packet.size().
  std::vector<std::uint8_t> plain(packet.size() + kPaddingMultiple);
  if (!packet.empty())
    std::memcpy(plain.data(), packet.data(), packet.size());  // a keepalive has no data()
  // out is sized for s[3] extra bytes, kTransportMinSize and the plaintext, then trimmed to the
  // length sealTransport returns; 0 means failure.
  out.resize(s.obfuscation.s[3] + kTransportMinSize + plain.size());
  const std::size_t n = sealTransport(out.data(), s.obfuscation, kp->sendKey, kp->remoteIndex,
                                      counter, plain.data(), packet.size(), mtu);
  out.resize(n);
  return n != 0;
}

// Seals an empty packet for the current session and sends it unlocked. When packets are staged it
// flushes them instead, and with no session it starts a handshake.
void Device::sendKeepalive(const std::shared_ptr<Peer>& peer) {
  if (state_ != State::up) return;
  auto s = settings();
  std::vector<std::uint8_t> datagram;
  std::optional<Endpoint> to;
  bool sealed = false;
  bool staged = false;
  bool rekey = false;
  {
    std::lock_guard lock(peer->mutex);
    if (peer->removed) return;
    // Staged data confirms the session as well as a keepalive would.
    staged = !peer->staged.empty();
    if (!staged) {
      sealed = sealOne(*peer, *s, {}, mtu_, datagram);
      to = peer->endpoint;
      if (sealed && to) {
        onAnyAuthenticatedPacketTraversal(*peer);
        onAnyAuthenticatedPacketSent(*peer);
        // A keepalive is a send too: an old session is renewed by it.
        rekey = rekeyDue(*peer->current, *s, clock_->now());
      }
    }
  }
  if (staged) {
    flushStaged(peer);  // starts a handshake itself when there is no session
    return;
  }
  if (!sealed) {
    // No session to send on: a keepalive then means "get one".
    sendInitiation(peer, false);
    return;
  }
  // Without an endpoint, the sealed keepalive has used a counter but is not sent.
  if (!to) return;
  peer->txBytes.fetch_add(datagram.size(), std::memory_order_relaxed);
  sendDatagrams({&datagram, 1}, *to);
  if (rekey) sendInitiation(peer, false);
}

// Seals staged packets in order while the session allows it. A packet is popped only after it is
// sealed, so the first failure leaves it and the rest staged and asks for a handshake.
void Device::flushStaged(const std::shared_ptr<Peer>& peer) {
  if (state_ != State::up) return;
  auto s = settings();
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::optional<Endpoint> to;
  bool needHandshake = false;
  {
    std::lock_guard lock(peer->mutex);
    if (peer->removed || peer->staged.empty()) return;
    to = peer->endpoint;
    while (!peer->staged.empty()) {
      std::vector<std::uint8_t> datagram;
      if (!sealOne(*peer, *s, peer->staged.front(), mtu_, datagram)) {
        needHandshake = true;
        break;
      }
      peer->staged.pop_front();
      datagrams.push_back(std::move(datagram));
    }
    if (!datagrams.empty() && to) {
      onAnyAuthenticatedPacketTraversal(*peer);
      onAnyAuthenticatedPacketSent(*peer);
      onDataSent(*peer, *s);
      if (!needHandshake && rekeyDue(*peer->current, *s, clock_->now())) needHandshake = true;
    }
  }
  if (to && !datagrams.empty()) {
    std::uint64_t bytes = 0;
    for (const auto& d : datagrams) bytes += d.size();
    peer->txBytes.fetch_add(bytes, std::memory_order_relaxed);
    sendDatagrams(datagrams, *to);
  }
  if (needHandshake) sendInitiation(peer, false);
}

// retry=false resets handshakeAttempts; retry=true keeps the count for the retransmit limit in
// fire(). At most one initiation per rekeyTimeout is built, and lastSentHandshake is set before
// building, so even a failed build blocks the next one for that long.
void Device::sendInitiation(const std::shared_ptr<Peer>& peer, bool retry) {
  if (state_ != State::up) return;
  auto s = settings();
  StaticIdentity identity;
  {
    std::shared_lock lock(identityMutex_);
    // The identity is copied so identityMutex_ is not held while the peer lock is taken.
    identity = identity_;
  }
  if (!identity.present) return;
  std::vector<std::uint8_t> initiation;
  std::optional<Endpoint> to;
  {
    std::lock_guard lock(peer->mutex);
    if (peer->removed) return;
    const auto now = clock_->now();
    if (!retry) peer->handshakeAttempts = 0;
    // At most one initiation per REKEY_TIMEOUT.
    if (peer->lastSentHandshake && now - *peer->lastSentHandshake < s->rekeyTimeout) return;
    peer->lastSentHandshake = now;

    // The previous handshake's local index is released before a new one is allocated for this
    // attempt.
    if (peer->handshake.state != HandshakeState::zeroed)
      freeIndex(peer->handshake.localIndex, nullptr);
    const std::uint32_t index = allocateIndex(peer);
    // TAI64N strictly increasing even when the wall clock steps back.
    auto stamp = tai64n(clock_->wallNow());
    if (std::memcmp(stamp.data(), peer->lastSentTimestamp.data(), stamp.size()) <= 0) {
      stamp = peer->lastSentTimestamp;
      // Increments the 12-byte stamp as a big-endian number: a stamp ending 00 ff becomes 01 00.
      for (int k = 11; k >= 0 && ++stamp[k] == 0; --k) {
      }
    }
    peer->lastSentTimestamp = stamp;
    std::array<std::uint8_t, kInitiationSize> msg;
    if (!createInitiation(peer->handshake, identity, peer->keys, index, stamp, msg)) {
      freeIndex(index, nullptr);
      peer->handshake.clear();
      return;
    }
    // The first 4 bytes are overwritten little-endian with h[0].pick() before addMacs, so the MACs
    // cover the value sent.
    storeLe32(msg.data(), s->obfuscation.h[0].pick());
    peer->cookies.addMacs(msg, now);

    const auto& obf = s->obfuscation;
    // The datagram is s[0] random bytes followed by the initiation message.
    std::vector<std::uint8_t> datagram(obf.s[0] + kInitiationSize);
    randomBytes({datagram.data(), obf.s[0]});
    std::memcpy(datagram.data() + obf.s[0], msg.data(), msg.size());
    initiation = std::move(datagram);
    to = peer->endpoint;

    onAnyAuthenticatedPacketTraversal(*peer);
    onAnyAuthenticatedPacketSent(*peer);
    onHandshakeInitiated(*peer, *s);
  }
  // With no endpoint the handshake state and retransmit timer are already set, but nothing is
  // sent.
  if (!to) return;
  // The prelude (special packets, junk) goes out unlocked, in chunks, then
  // the initiation.
  constexpr std::size_t kChunk = 32;
  // Prelude datagrams go out in calls of up to kChunk, and the initiation goes last in the final
  // flush; bytes counts both.
  std::vector<std::vector<std::uint8_t>> chunk;
  std::uint64_t bytes = initiation.size();
  auto flush = [&] {
    sendDatagrams(chunk, *to);
    chunk.clear();
  };
  s->obfuscation.forEachPrelude(
      static_cast<std::uint64_t>(clock_->wallNow() / std::chrono::seconds(1)),
      [&](std::span<const std::uint8_t> d) {
        chunk.emplace_back(d.begin(), d.end());
        bytes += d.size();
        if (chunk.size() == kChunk) flush();
      });
  chunk.push_back(std::move(initiation));
  flush();
  peer->txBytes.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace harbrix::engine
