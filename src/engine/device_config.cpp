// The configuration text interface: set (checked whole, then applied) and
// get (the runtime text).

#include <cerrno>

#include "engine/device_core.h"

namespace harbrix::engine {

int DeviceCore::ipcSet(std::string_view text, std::string* message) {
  auto fail = [&](int code, std::string why) {
    if (message) *message = std::move(why);
    return code;
  };
  std::lock_guard lock(configMutex_);
  if (state_ == State::Closed) return fail(-ENODEV, "the device is closed");
  ConfigChange change;
  if (auto error = parseConfigText(text, change)) return fail(error->code, error->message);

  auto next = std::make_shared<DeviceSettings>(*settings());
  next->obfuscation = change.obfuscationOver(next->obfuscation);
  if (auto why = next->obfuscation.validate()) return fail(-EINVAL, *why);
  if (change.rekeyAfterTime) next->rekeyAfterTime = *change.rekeyAfterTime;
  if (change.rejectAfterTime) next->rejectAfterTime = *change.rejectAfterTime;
  if (change.rekeyTimeout) next->rekeyTimeout = *change.rekeyTimeout;
  if (change.keepaliveTimeout) next->keepaliveTimeout = *change.keepaliveTimeout;
  if (change.maxHandshakeAttempts) next->maxHandshakeAttempts = *change.maxHandshakeAttempts;
  if (change.disableCookies) next->disableCookies = *change.disableCookies;

  // The one step that can fail is the new port: take it before changing
  // anything else.
  if (change.listenPort && *change.listenPort != listenPort_) {
    if (state_ == State::Up) {
      stopReceiversLocked();
      if (int rc = openBindLocked(*change.listenPort); rc != 0) {
        const std::uint16_t old = listenPort_ != 0 ? listenPort_ : actualPort_;
        if (openBindLocked(old) != 0) state_ = State::Down;
        return fail(rc, "listen_port " + std::to_string(*change.listenPort) + " cannot be bound");
      }
    }
    listenPort_ = *change.listenPort;
  }
  if (change.fwmark && *change.fwmark != fwmark_) {
    fwmark_ = *change.fwmark;
    bind_->setMark(fwmark_);
  }
  {
    std::lock_guard settingsLock(settingsMutex_);
    settings_ = next;
  }

  std::vector<std::shared_ptr<Peer>> keepaliveNow;
  {
    std::unique_lock peersLock(peersMutex_);
    if (change.privateKey) {
      std::unique_lock identityLock(identityMutex_);
      const bool same = identity_.present && identity_.privateKey == *change.privateKey;
      if (!same) {
        if (change.privateKey->isZero())
          identity_.clear();
        else
          identity_.set(*change.privateKey);
        {
          std::lock_guard cookieLock(cookieMutex_);
          cookieChecker_.init(identity_.publicKey);
        }
        // Sessions were made with the old key.
        for (auto& [key, peer] : peers_) {
          std::lock_guard peerLock(peer->mutex);
          resetPeerLocked(*peer);
        }
        // A peer with our own public key cannot be talked to.
        if (identity_.present) {
          auto it = peers_.find(identity_.publicKey);
          if (it != peers_.end()) removePeerLocked(std::shared_ptr<Peer>(it->second));
        }
      }
    }
    if (change.replacePeers) {
      while (!peers_.empty()) removePeerLocked(std::shared_ptr<Peer>(peers_.begin()->second));
    }
    for (auto& pc : change.peers) {
      auto it = peers_.find(pc.publicKey);
      if (pc.remove) {
        if (it != peers_.end()) removePeerLocked(std::shared_ptr<Peer>(it->second));
        continue;
      }
      std::shared_ptr<Peer> peer;
      if (it != peers_.end()) {
        peer = it->second;
      } else {
        if (pc.updateOnly) continue;
        {
          std::shared_lock identityLock(identityMutex_);
          if (identity_.present && identity_.publicKey == pc.publicKey) continue;
        }
        peer = std::make_shared<Peer>(pc.publicKey);
        peers_.emplace(pc.publicKey, peer);
      }
      {
        std::lock_guard peerLock(peer->mutex);
        if (pc.presharedKey) peer->keys.presharedKey = *pc.presharedKey;
        if (pc.endpoint) peer->endpoint = *pc.endpoint;
        if (pc.persistentKeepalive) {
          const bool turnedOn = peer->persistentKeepalive == 0 && *pc.persistentKeepalive != 0;
          peer->persistentKeepalive = *pc.persistentKeepalive;
          if (peer->persistentKeepalive == 0) disarm(*peer, PeerTimer::PersistentKeepalive);
          if (turnedOn) keepaliveNow.push_back(peer);
        }
      }
      if (pc.replaceAllowedIps) allowedIps_.removeValue(peer.get());
      for (const auto& prefix : pc.allowedIps) allowedIps_.insert(prefix, peer.get());
    }
  }
  // One keepalive at once when persistent keepalive is switched on.
  if (state_ == State::Up)
    for (auto& peer : keepaliveNow) sendKeepalive(peer);
  return 0;
}

std::string DeviceCore::ipcGet() {
  std::lock_guard lock(configMutex_);
  if (state_ == State::Closed) return "errno=" + std::to_string(-ENODEV) + "\n";
  std::string out;
  {
    std::shared_lock identityLock(identityMutex_);
    if (identity_.present) out += "private_key=" + toHex(identity_.privateKey.span()) + "\n";
  }
  const std::uint16_t port = state_ == State::Up ? actualPort_ : listenPort_;
  if (port != 0) out += "listen_port=" + std::to_string(port) + "\n";
  if (fwmark_ != 0) out += "fwmark=" + std::to_string(fwmark_) + "\n";
  std::shared_lock peersLock(peersMutex_);
  for (auto& [key, peer] : peers_) {
    out += "public_key=" + toHex(peer->publicKey) + "\n";
    std::lock_guard peerLock(peer->mutex);
    out += "preshared_key=" + toHex(peer->keys.presharedKey.span()) + "\n";
    out += "protocol_version=1\n";
    if (peer->endpoint) out += "endpoint=" + peer->endpoint->toString() + "\n";
    const std::int64_t wall = peer->lastHandshakeWallNs.load(std::memory_order_relaxed);
    out += "last_handshake_time_sec=" + std::to_string(wall / 1000000000) + "\n";
    out += "last_handshake_time_nsec=" + std::to_string(wall % 1000000000) + "\n";
    out += "tx_bytes=" + std::to_string(peer->txBytes.load(std::memory_order_relaxed)) + "\n";
    out += "rx_bytes=" + std::to_string(peer->rxBytes.load(std::memory_order_relaxed)) + "\n";
    out += "persistent_keepalive_interval=" + std::to_string(peer->persistentKeepalive) + "\n";
    for (const auto& prefix : allowedIps_.prefixesOf(peer.get()))
      out += "allowed_ip=" + prefix.toString() + "\n";
  }
  out += "errno=0\n";
  return out;
}

}  // namespace harbrix::engine
