// Network -> TUN: classification, decryption, replay and source checks;
// the handshake worker (initiations, responses, cookie replies).

#include <cerrno>
#include <cstring>

#include "engine/device.h"
#include "engine/transport.h"

namespace harbrix::engine {

// Each pass takes a batch from inPool_ and fills it through fn. The thread exits when the pool
// returns null or fn reports -EBADF. Other errors pause for 1 ms, and zero just retries. Transport
// datagrams that pass classify() are packed to the front of the batch and handed to
// dispatchBatch(). Handshake messages go to the handshake queue instead.
void Device::receiverLoop(ReceiveFunc fn) {
  std::vector<std::span<std::uint8_t>> bufs;
  std::vector<std::size_t> sizes;
  std::vector<Endpoint> sources;
  for (;;) {
    Batch* batch = inPool_.get();
    if (batch == nullptr) return;
    const std::size_t capacity = batch->slots.size();
    bufs.clear();
    // Each receive view starts kTunHeadroom bytes into its buffer. The space in front stays free,
    // because finishInbound() later writes spans that begin at buffer.get().
    for (auto& slot : batch->slots)
      bufs.emplace_back(slot.buffer.get() + kTunHeadroom, kMaxDatagramSize);
    sizes.assign(capacity, 0);
    sources.assign(capacity, Endpoint{});
    const int n = fn(bufs, sizes, sources);
    if (n == -EBADF) {
      inPool_.put(batch);
      return;
    }
    if (n <= 0) {
      inPool_.put(batch);
      if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // The settings snapshot is pinned to the batch, so decrypt() and finishInbound() read the same
    // values even if ipcSet() swaps settings_ while the batch is in flight.
    batch->settings = settings();
    const DeviceSettings& s = *batch->settings;
    std::size_t kept = 0, queued = 0;
    // k is also bounded by capacity, so a receive function that reports more datagrams than there
    // are slots cannot index past the batch.
    for (int k = 0; k < n && static_cast<std::size_t>(k) < capacity; ++k) {
      Slot& slot = batch->slots[k];
      slot.length = std::min(sizes[k], kMaxDatagramSize);
      slot.endpoint = sources[k];
      if (!classify(slot, s, queued)) continue;
      // Compaction swaps buffers instead of copying bytes, so every slot still owns exactly one
      // buffer. For example, with slots 0 and 2 transport and slot 1 a handshake, slot 2's data
      // moves into slot 1 and kept ends at 2.
      if (static_cast<std::size_t>(k) != kept) {
        Slot& to = batch->slots[kept];
        std::swap(to.buffer, slot.buffer);
        to.length = slot.length;
        to.endpoint = slot.endpoint;
        to.counter = slot.counter;
        to.peer = std::move(slot.peer);
        to.keypair = std::move(slot.keypair);
      }
      ++kept;
    }
    // There is one wake-up per batch, however many handshake items were queued.
    if (queued) handshakeCv_.notify_one();
    dispatchBatch(batch, kept, inPool_, inSequencer_);
  }
}

// Returns true only for a transport message whose receiver index maps to a usable keypair.
// Handshake messages are copied into handshakes_ and return false, so their slot is dropped. A
// copy is silently lost once kMaxQueuedHandshakes are waiting. Each queued item adds to inFlight_,
// and handshakeLoop() balances it with finishedWork().
bool Device::classify(Slot& slot, const DeviceSettings& s, std::size_t& queued) {
  const std::uint8_t* data = slot.buffer.get() + kTunHeadroom;
  const auto c = s.obfuscation.classify({data, slot.length});
  switch (c.kind) {
    case MessageKind::unknown:
      return false;
    case MessageKind::initiation:
    case MessageKind::response:
    case MessageKind::cookieReply: {
      HandshakeItem item;
      item.kind = c.kind;
      item.source = slot.endpoint;
      // length leaves out the c.offset prefix and is what the handlers check sizes against.
      // wireLength keeps the full datagram size for the rxBytes counters.
      item.length = slot.length - c.offset;
      item.wireLength = slot.length;
      std::memcpy(item.bytes.data(), data + c.offset, item.length);
      std::lock_guard lock(handshakeMutex_);
      if (handshakes_.size() < kMaxQueuedHandshakes) {
        inFlight_.fetch_add(1);
        handshakes_.push_back(item);
        ++queued;
      }
      return false;
    }
    case MessageKind::transport:
      break;
  }
  const std::uint8_t* msg = data + c.offset;
  // An index entry without a keypair belongs to a handshake still in progress, not a session, so a
  // transport message naming it is dropped.
  const std::uint32_t receiver = loadLe32(msg + kTransportReceiverOffset);
  {
    std::shared_lock lock(indexMutex_);
    auto it = indices_.find(receiver);
    if (it == indices_.end() || !it->second.keypair) return false;
    slot.peer = it->second.peer;
    slot.keypair = it->second.keypair;
  }
  const Keypair& kp = *slot.keypair;
  slot.counter = loadLe64(msg + kTransportCounterOffset);
  // The message is rejected if the keypair is invalidated, older than rejectAfterTime, or its
  // counter has reached kRejectAfterMessages. The references are then released so a dropped slot
  // keeps no peer or keypair alive.
  if (!kp.valid.load(std::memory_order_relaxed) ||
      clock_->now() - kp.created >= s.rejectAfterTime || slot.counter >= kRejectAfterMessages) {
    slot.peer.reset();
    slot.keypair.reset();
    return false;
  }
  return true;
}

// Opens slots [begin, end) with each slot's receive key, skipping the number of bytes given by
// s[3]. Only ok and outLength are recorded. Replay and source checks wait for finishInbound(),
// which runs in batch order.
void Device::decrypt(Batch& batch, std::size_t begin, std::size_t end) {
  const std::size_t prefix = batch.settings->obfuscation.s[3];
  for (std::size_t k = begin; k < end; ++k) {
    Slot& slot = batch.slots[k];
    auto plain = openTransport(slot.buffer.get() + kTunHeadroom + prefix, slot.length - prefix,
                               slot.keypair->receiveKey);
    slot.ok = plain.has_value();
    slot.outLength = plain.value_or(0);
  }
}

// Batches come out of inSequencer_ in order. waitDone() blocks until decryption of that batch has
// finished, and only then are its packets checked, written, and the batch returned to the pool.
void Device::writerLoop() {
  for (;;) {
    Batch* batch = inSequencer_.pop();
    if (batch == nullptr) return;
    batch->waitDone();
    finishInbound(*batch);
    inPool_.put(batch);
    finishedWork();
  }
}

// Walks runs of adjacent slots that share a peer. In each run, every decrypted slot must pass the
// keypair's replay window and then the allowed-IPs source check before it is queued for the TUN.
// Peer counters, timers, the endpoint and keypair rotation are updated once per run. Sends happen
// only after every lock is released.
void Device::finishInbound(Batch& batch) {
  const DeviceSettings& s = *batch.settings;
  // The plaintext starts after the headroom, the s[3] prefix and the transport header.
  const std::size_t offset = kTunHeadroom + s.obfuscation.s[3] + kTransportHeaderSize;
  const auto now = clock_->now();
  // Example: with rejectAfterTime 180 s, keepaliveTimeout 10 s and rekeyTimeout 5 s this is 165 s.
  // A current initiator keypair at least that old triggers one more initiation, and only once,
  // because sentLastMinuteHandshake is set.
  const auto lastMinuteAge = s.rejectAfterTime - s.keepaliveTimeout - s.rekeyTimeout;
  batch.writeSpans.clear();
  std::vector<std::shared_ptr<Peer>> confirmed, rekey;
  {
    std::shared_lock peersLock(peersMutex_);
    for (std::size_t k = 0; k < batch.count;) {
      std::size_t end = k + 1;
      const auto peer = batch.slots[k].peer;
      while (end < batch.count && batch.slots[end].peer == peer) ++end;
      bool accepted = false, data = false;
      std::uint64_t bytes = 0;
      Endpoint source;
      for (std::size_t j = k; j < end; ++j) {
        Slot& slot = batch.slots[j];
        slot.authenticated = false;
        if (!slot.ok) continue;
        {
          // A counter is accepted at most once per keypair. The check runs before the packet is
          // used in any way.
          std::lock_guard lock(slot.keypair->replayMutex);
          slot.ok = slot.keypair->replay.accept(slot.counter);
        }
        if (!slot.ok) continue;
        slot.authenticated = true;
        accepted = true;
        bytes += slot.length;
        source = slot.endpoint;
        // From this point ok no longer means "decrypted": it is set again only for packets to be
        // written to the TUN.
        slot.ok = false;                    // from here: "write to the TUN"
        if (slot.outLength == 0) continue;  // keepalive
        std::uint8_t* plain = slot.buffer.get() + offset;
        const auto inner = innerPacketLength(plain, slot.outLength);
        if (!inner) continue;
        bool v6 = false;
        const std::uint8_t* src = packetAddress(plain, *inner, false, v6);
        // The inner source address must route back to this same peer. Otherwise the packet is
        // authenticated and counted, but not written.
        if (src == nullptr || allowedIps_.lookup(v6, src) != peer.get()) continue;
        data = true;
        slot.ok = true;
        batch.writeSpans.emplace_back(slot.buffer.get(), offset + *inner);
      }
      // rxBytes covers every authenticated slot in the run, including keepalives and packets
      // dropped by the source check.
      if (accepted) {
        peer->rxBytes.fetch_add(bytes, std::memory_order_relaxed);
        std::lock_guard lock(peer->mutex);
        // A slot's shared_ptr can keep a removed peer alive, so its state is left untouched once
        // removed is set.
        if (!peer->removed) {
          bool rotated = false;
          // Only an authenticated packet on the next keypair confirms it.
          for (std::size_t j = k; j < end && !rotated; ++j)
            if (batch.slots[j].authenticated && batch.slots[j].keypair == peer->next)
              rotated = receivedWithKeypair(*peer, peer->next);
          if (rotated) {
            onHandshakeComplete(*peer);
            confirmed.push_back(peer);
          }
          const auto& kp = peer->current;
          if (kp && kp->initiator && !peer->sentLastMinuteHandshake &&
              now - kp->created >= lastMinuteAge) {
            peer->sentLastMinuteHandshake = true;
            rekey.push_back(peer);
          }
          onAnyAuthenticatedPacketReceived(*peer);
          onAnyAuthenticatedPacketTraversal(*peer);
          // The endpoint follows the source of the last authenticated slot in the run.
          peer->endpoint = source;
          if (data) onDataReceived(*peer, s);
        }
      }
      k = end;
    }
  }
  // TUN writes, staged flushes and rekey initiations run after peersMutex_ and every peer mutex
  // have been released.
  if (!batch.writeSpans.empty()) tun_->write(batch.writeSpans, offset);
  for (auto& peer : confirmed) flushStaged(peer);
  for (auto& peer : rekey) sendInitiation(peer, false);
}

// Rotates next to current and current to previous, retiring the old previous keypair. Nothing
// changes unless kp is still the peer's next keypair.
bool Device::receivedWithKeypair(Peer& peer, const std::shared_ptr<Keypair>& kp) {
  if (!kp || peer.next != kp) return false;
  retireKeypair(peer.previous);
  peer.previous = std::move(peer.current);
  peer.current = std::move(peer.next);
  peer.next.reset();
  return true;
}

// ---------------------------------------------------------------------------
// Handshake messages.

void Device::handshakeLoop() {
  // One item is handled per wake-up. The backlog is measured before the pop, and a backlog of
  // kUnderLoadQueueSize or more extends under-load mode by kUnderLoadAfterTime. Once
  // handshakeStop_ is set, the loop returns even if items are still queued.
  for (;;) {
    HandshakeItem item;
    std::size_t backlog;
    {
      std::unique_lock lock(handshakeMutex_);
      handshakeCv_.wait(lock, [&] { return handshakeStop_ || !handshakes_.empty(); });
      if (handshakeStop_) return;
      backlog = handshakes_.size();
      item = handshakes_.front();
      handshakes_.pop_front();
    }
    const auto now = clock_->now();
    if (backlog >= kUnderLoadQueueSize) underLoadUntil_ = now + kUnderLoadAfterTime;
    handleHandshake(item, now < underLoadUntil_);
    finishedWork();
  }
}

void Device::handleHandshake(HandshakeItem& item, bool underLoad) {
  // Items that reach a device that is not up are dropped, but handshakeLoop() still calls
  // finishedWork() for them.
  if (state_ != State::up) return;
  auto s = settings();
  switch (item.kind) {
    case MessageKind::initiation:
      handleInitiation(item, underLoad, *s);
      break;
    case MessageKind::response:
      handleResponse(item, underLoad, *s);
      break;
    case MessageKind::cookieReply:
      handleCookieReply(item);
      break;
    default:
      break;
  }
}

// mac1 must always verify. Outside under-load mode that is enough. Under load, with cookies
// enabled, a message without a valid mac2 gets a cookie reply and is rejected. Anything else is
// left to the rate limiter. The reply is sent after cookieMutex_ is released.
bool Device::passesCookieCheck(HandshakeItem& item, bool underLoad, const DeviceSettings& s,
                               std::uint32_t senderIndex) {
  std::span<const std::uint8_t> msg(item.bytes.data(), item.length);
  const auto now = clock_->now();
  std::vector<std::uint8_t> reply;
  {
    std::lock_guard lock(cookieMutex_);
    if (!cookieChecker_.checkMac1(msg)) return false;
    if (!underLoad) return true;
    if (!s.disableCookies && !cookieChecker_.checkMac2(msg, item.source, now)) {
      const std::size_t prefix = s.obfuscation.s[2];
      // The reply is a random prefix, whose length comes from s[2], followed by the cookie reply.
      // Its first four bytes are then overwritten with h[2].pick().
      reply.resize(prefix + kCookieReplySize);
      randomBytes({reply.data(), prefix});
      std::span<std::uint8_t, 64> out(reply.data() + prefix, kCookieReplySize);
      cookieChecker_.createReply(out, msg, senderIndex, item.source, now);
      storeLe32(out.data(), s.obfuscation.h[2].pick());
    }
  }
  if (!reply.empty()) {
    sendDatagrams({&reply, 1}, item.source);
    return false;
  }
  return rateLimiter_.allow(item.source, now);
}

void Device::handleInitiation(HandshakeItem& item, bool underLoad, const DeviceSettings& s) {
  // The exact-size check is what makes the fixed 148-byte span below valid.
  if (item.length != kInitiationSize) return;
  const std::uint32_t sender = loadLe32(item.bytes.data() + kInitSenderOffset);
  if (!passesCookieCheck(item, underLoad, s, sender)) return;
  // Copying the identity lets consumeInitiation() run without holding identityMutex_.
  StaticIdentity identity;
  {
    std::shared_lock lock(identityMutex_);
    identity = identity_;
  }
  auto consumed = consumeInitiation(identity, std::span<const std::uint8_t, 148>(item.bytes));
  if (!consumed) return;
  std::shared_ptr<Peer> peer;
  {
    std::shared_lock lock(peersMutex_);
    auto it = peers_.find(consumed->remoteStatic);
    if (it == peers_.end()) return;
    peer = it->second;
  }
  std::vector<std::uint8_t> datagram;
  Endpoint to = item.source;
  {
    std::lock_guard lock(peer->mutex);
    if (peer->removed) return;
    const auto now = clock_->now();
    // Replayed initiations carry an old timestamp; floods come too fast.
    if (std::memcmp(consumed->timestamp.data(), peer->greatestTimestamp.data(), 12) <= 0) return;
    if (peer->lastInitiationConsumed &&
        now - *peer->lastInitiationConsumed < kHandshakeInitiationRate)
      return;
    peer->greatestTimestamp = consumed->timestamp;
    peer->lastInitiationConsumed = now;
    // The index of a handshake that is being replaced is freed so it does not linger in indices_.
    if (peer->handshake.state != HandshakeState::zeroed)
      freeIndex(peer->handshake.localIndex, nullptr);
    peer->handshake = consumed->state;
    peer->rxBytes.fetch_add(item.wireLength, std::memory_order_relaxed);
    peer->endpoint = item.source;
    onAnyAuthenticatedPacketReceived(*peer);
    onAnyAuthenticatedPacketTraversal(*peer);

    // If the response cannot be built, the new index is freed and the handshake cleared, so a
    // failed attempt leaves nothing registered.
    const std::uint32_t index = allocateIndex(peer);
    std::array<std::uint8_t, kResponseSize> msg;
    if (!createResponse(peer->handshake, peer->keys, index, msg)) {
      freeIndex(index, nullptr);
      peer->handshake.clear();
      return;
    }
    // The first four bytes are replaced before addMacs(), so the MACs cover the replaced value.
    storeLe32(msg.data(), s.obfuscation.h[1].pick());
    peer->cookies.addMacs(msg, now);
    auto kp = makeKeypair(*peer, peer->handshake, false);
    {
      std::unique_lock indexLock(indexMutex_);
      // The keypair is registered in indices_ before it is installed, so transport messages
      // carrying its index can be matched.
      indices_[kp->localIndex] = IndexEntry{peer, kp};
    }
    installKeypair(*peer, std::move(kp));

    // The datagram is built under the peer mutex and sent after release, to the copied source
    // endpoint.
    const std::size_t prefix = s.obfuscation.s[1];
    datagram.resize(prefix + kResponseSize);
    randomBytes({datagram.data(), prefix});
    std::memcpy(datagram.data() + prefix, msg.data(), msg.size());
    onAnyAuthenticatedPacketTraversal(*peer);
    onAnyAuthenticatedPacketSent(*peer);
    onSessionDerived(*peer, s);
  }
  // txBytes counts the whole datagram, random prefix included.
  peer->txBytes.fetch_add(datagram.size(), std::memory_order_relaxed);
  sendDatagrams({&datagram, 1}, to);
}

void Device::handleResponse(HandshakeItem& item, bool underLoad, const DeviceSettings& s) {
  if (item.length != kResponseSize) return;
  const std::uint32_t sender = loadLe32(item.bytes.data() + kRespSenderOffset);
  const std::uint32_t receiver = loadLe32(item.bytes.data() + kRespReceiverOffset);
  if (!passesCookieCheck(item, underLoad, s, sender)) return;
  std::shared_ptr<Peer> peer;
  {
    std::shared_lock lock(indexMutex_);
    auto it = indices_.find(receiver);
    // A response must name an index that has no keypair yet, meaning an initiation still waiting
    // for an answer.
    if (it == indices_.end() || it->second.keypair) return;
    peer = it->second.peer;
  }
  StaticIdentity identity;
  {
    std::shared_lock lock(identityMutex_);
    identity = identity_;
  }
  {
    std::lock_guard lock(peer->mutex);
    // The peer's handshake is checked again under its mutex, because it may have been replaced
    // between the index lookup and taking the lock.
    if (peer->removed || peer->handshake.state != HandshakeState::initiationCreated ||
        peer->handshake.localIndex != receiver)
      return;
    if (!consumeResponse(peer->handshake, identity, peer->keys,
                         std::span<const std::uint8_t, 92>(item.bytes.data(), kResponseSize)))
      return;
    auto kp = makeKeypair(*peer, peer->handshake, true);
    {
      std::unique_lock indexLock(indexMutex_);
      indices_[kp->localIndex] = IndexEntry{peer, kp};
    }
    installKeypair(*peer, std::move(kp));
    peer->rxBytes.fetch_add(item.wireLength, std::memory_order_relaxed);
    peer->endpoint = item.source;
    onAnyAuthenticatedPacketReceived(*peer);
    onAnyAuthenticatedPacketTraversal(*peer);
    onSessionDerived(*peer, s);
    onHandshakeComplete(*peer);
  }
  // Key confirmation: staged data, or else an immediate keepalive.
  sendKeepalive(peer);
}

// A reply for an unknown index, a session index, or a handshake no longer waiting is ignored.
// rxBytes grows only when consumeReply() accepts the reply.
void Device::handleCookieReply(HandshakeItem& item) {
  if (item.length != kCookieReplySize) return;
  const std::uint32_t receiver = loadLe32(item.bytes.data() + kCookieReceiverOffset);
  std::shared_ptr<Peer> peer;
  {
    std::shared_lock lock(indexMutex_);
    auto it = indices_.find(receiver);
    // A session's index: the reply would answer our response, not an
    // initiation of ours.
    if (it == indices_.end() || it->second.keypair) return;
    peer = it->second.peer;
  }
  std::lock_guard lock(peer->mutex);
  // Only an initiation we sent (and still wait on) takes a cookie.
  if (peer->removed || peer->handshake.state != HandshakeState::initiationCreated ||
      peer->handshake.localIndex != receiver)
    return;
  if (peer->cookies.consumeReply(
          std::span<const std::uint8_t, 64>(item.bytes.data(), kCookieReplySize), clock_->now()))
    peer->rxBytes.fetch_add(item.wireLength, std::memory_order_relaxed);
}

}  // namespace harbrix::engine
