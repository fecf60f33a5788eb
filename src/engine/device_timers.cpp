// The named timers of every peer (see PeerTimer in peer.h) and the hooks the
// packet path calls. Every deadline is on the device clock; one thread sleeps
// until the earliest and fires what is due.
//
//   hook                               effect
//   data sent                          arm newHandshake (if not armed)
//   data received                      arm sendKeepalive (or ask for another)
//   any authenticated packet sent      disarm sendKeepalive
//   any authenticated packet received  disarm newHandshake
//   any authenticated packet traversal re-arm persistentKeepalive
//   handshake initiated                arm retransmitHandshake
//   handshake complete                 disarm retransmitHandshake, attempts = 0
//   session derived                    arm zeroKeyMaterial

#include <limits>

#include "engine/device.h"

namespace harbrix::engine {

Clock::Duration Device::jitter() const {
  const auto max = std::chrono::duration_cast<std::chrono::microseconds>(kRekeyTimeoutJitterMax);
  return std::chrono::microseconds(randomUniform(static_cast<std::uint32_t>(max.count())));
}

void Device::arm(Peer& peer, PeerTimer timer, Clock::Duration deadline) {
  peer.timers[std::size_t(timer)] = deadline;
  if (deadline.count() < nextWake_.load(std::memory_order_relaxed)) clock_->ring(alarm_);
}

void Device::onDataSent(Peer& peer, const DeviceSettings& s) {
  if (!armed(peer, PeerTimer::newHandshake))
    arm(peer, PeerTimer::newHandshake,
        clock_->now() + s.keepaliveTimeout + s.rekeyTimeout + jitter());
}

void Device::onDataReceived(Peer& peer, const DeviceSettings& s) {
  if (!armed(peer, PeerTimer::sendKeepalive))
    arm(peer, PeerTimer::sendKeepalive, clock_->now() + s.keepaliveTimeout);
  else
    peer.needAnotherKeepalive = true;
}

void Device::onAnyAuthenticatedPacketSent(Peer& peer) {
  disarm(peer, PeerTimer::sendKeepalive);
}

void Device::onAnyAuthenticatedPacketReceived(Peer& peer) {
  disarm(peer, PeerTimer::newHandshake);
}

void Device::onAnyAuthenticatedPacketTraversal(Peer& peer) {
  if (peer.persistentKeepalive != 0)
    arm(peer, PeerTimer::persistentKeepalive,
        clock_->now() + std::chrono::seconds(peer.persistentKeepalive));
}

void Device::onHandshakeInitiated(Peer& peer, const DeviceSettings& s) {
  arm(peer, PeerTimer::retransmitHandshake, clock_->now() + s.rekeyTimeout + jitter());
}

void Device::onHandshakeComplete(Peer& peer) {
  disarm(peer, PeerTimer::retransmitHandshake);
  peer.handshakeAttempts = 0;
  peer.sentLastMinuteHandshake = false;
  peer.lastHandshakeWallNs.store(clock_->wallNow().count(), std::memory_order_relaxed);
}

void Device::onSessionDerived(Peer& peer, const DeviceSettings& s) {
  arm(peer, PeerTimer::zeroKeyMaterial, clock_->now() + 3 * s.rejectAfterTime);
}

void Device::timerLoop() {
  using Rep = Clock::Duration::rep;
  std::vector<std::pair<std::shared_ptr<Peer>, PeerTimer>> due;
  while (!stopping_) {
    const auto now = clock_->now();
    Clock::Duration next = now + std::chrono::hours(1);
    due.clear();
    // While awake, every hook rings the alarm, so a deadline armed during
    // the scan below is not slept past.
    nextWake_.store(std::numeric_limits<Rep>::max(), std::memory_order_relaxed);
    {
      std::shared_lock peersLock(peersMutex_);
      for (auto& [key, peer] : peers_) {
        std::lock_guard lock(peer->mutex);
        for (std::size_t t = 0; t < kPeerTimerCount; ++t) {
          auto& deadline = peer->timers[t];
          if (!deadline) continue;
          if (*deadline <= now) {
            deadline.reset();
            due.emplace_back(peer, static_cast<PeerTimer>(t));
          } else {
            next = std::min(next, *deadline);
          }
        }
      }
    }
    for (auto& [peer, timer] : due) fire(peer, timer);
    if (!due.empty()) continue;
    nextWake_.store(next.count(), std::memory_order_relaxed);
    timerParked_ = true;
    wakeIdleWaiters();
    clock_->sleepUntil(next, alarm_);
    timerParked_ = false;
  }
}

void Device::fire(const std::shared_ptr<Peer>& peer, PeerTimer timer) {
  if (state_ != State::up) return;
  auto s = settings();
  switch (timer) {
    case PeerTimer::retransmitHandshake: {
      bool retry;
      {
        std::lock_guard lock(peer->mutex);
        if (peer->removed) return;
        retry = peer->handshakeAttempts < s->maxHandshakeAttempts;
        if (retry) {
          ++peer->handshakeAttempts;
        } else {
          // Give up: drop what waited for the session; forget the keys later.
          disarm(*peer, PeerTimer::sendKeepalive);
          peer->staged.clear();
          if (!armed(*peer, PeerTimer::zeroKeyMaterial))
            arm(*peer, PeerTimer::zeroKeyMaterial, clock_->now() + 3 * s->rejectAfterTime);
        }
      }
      if (retry) sendInitiation(peer, true);
      break;
    }
    case PeerTimer::sendKeepalive: {
      sendKeepalive(peer);
      std::lock_guard lock(peer->mutex);
      if (peer->needAnotherKeepalive) {
        peer->needAnotherKeepalive = false;
        arm(*peer, PeerTimer::sendKeepalive, clock_->now() + s->keepaliveTimeout);
      }
      break;
    }
    case PeerTimer::newHandshake:
      sendInitiation(peer, false);
      break;
    case PeerTimer::zeroKeyMaterial: {
      std::lock_guard lock(peer->mutex);
      retireKeypair(peer->previous);
      retireKeypair(peer->current);
      retireKeypair(peer->next);
      if (peer->handshake.state != HandshakeState::zeroed)
        freeIndex(peer->handshake.localIndex, nullptr);
      peer->handshake.clear();
      break;
    }
    case PeerTimer::persistentKeepalive: {
      bool on;
      {
        std::lock_guard lock(peer->mutex);
        on = peer->persistentKeepalive != 0;
      }
      if (on) sendKeepalive(peer);
      break;
    }
  }
}

}  // namespace harbrix::engine
