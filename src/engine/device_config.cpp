// The configuration text interface: set (checked whole, then applied) and
// get (the runtime text).

#include <cerrno>

#include "engine/device.h"
#include "shared/hex.h"

namespace harbrix::engine {

int Device::ipcSet(std::string_view text, std::string* message) {
  auto fail = [&](int code, std::string why) {
    if (message) *message = std::move(why);
    return code;
  };
  std::lock_guard lock(configMutex_);
  if (state_ == State::closed) return fail(-ENODEV, "the device is closed");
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
    if (state_ == State::up) {
      stopReceiversLocked();
      if (int rc = openBindLocked(*change.listenPort); rc != 0) {
        const std::uint16_t old = listenPort_ != 0 ? listenPort_ : actualPort_;
        if (openBindLocked(old) != 0) state_ = State::down;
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

  // The routes' memory is taken before the exclusive lock, so that packets
  // wait for the inserts only, not for the pages of a large table.
  std::size_t newPrefixes = 0;
  for (const auto& pc : change.peers) newPrefixes += pc.allowedIps.size();
  allowedIps_.reserve(newPrefixes);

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
          if (peer->persistentKeepalive == 0) disarm(*peer, PeerTimer::persistentKeepalive);
          if (turnedOn) keepaliveNow.push_back(peer);
        }
      }
      if (pc.replaceAllowedIps) allowedIps_.removeValue(peer.get());
      for (const auto& prefix : pc.allowedIps) allowedIps_.insert(prefix, peer.get());
    }
  }
  // One keepalive at once when persistent keepalive is switched on.
  if (state_ == State::up)
    for (auto& peer : keepaliveNow) sendKeepalive(peer);
  return 0;
}

Secret Device::ipcGet() {
  std::lock_guard lock(configMutex_);
  if (state_ == State::closed) return Secret("errno=" + std::to_string(-ENODEV) + "\n");
  // Lock order as in ipcSet(): peers, then the identity, then each peer.
  std::shared_lock peersLock(peersMutex_);
  std::vector<std::vector<IpPrefix>> prefixes;
  prefixes.reserve(peers_.size());
  std::size_t capacity = 256;
  for (auto& [key, peer] : peers_) {
    prefixes.push_back(allowedIps_.prefixesOf(peer.get()));
    // Every fixed line of a peer at its longest, plus one line per prefix.
    capacity += 512 + 64 * prefixes.back().size();
  }
  // The text holds the private and preshared keys; reserved up front so
  // that it seldom grows (and a Secret wipes what it leaves when it does).
  Secret out;
  out.reserve(capacity);
  const auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key);
    out.append('=');
    out.append(value);
    out.append('\n');
  };
  const auto keyLine = [&line](std::string_view key, std::span<const std::uint8_t, 32> bytes) {
    line(key, hexEncodeSecret(bytes).view());
  };
  {
    std::shared_lock identityLock(identityMutex_);
    if (identity_.present) keyLine("private_key", identity_.privateKey.span());
  }
  const std::uint16_t port = state_ == State::up ? actualPort_ : listenPort_;
  if (port != 0) line("listen_port", std::to_string(port));
  if (fwmark_ != 0) line("fwmark", std::to_string(fwmark_));
  std::size_t index = 0;
  for (auto& [key, peer] : peers_) {
    keyLine("public_key", peer->publicKey);
    std::lock_guard peerLock(peer->mutex);
    keyLine("preshared_key", peer->keys.presharedKey.span());
    out.append("protocol_version=1\n");
    if (peer->endpoint) line("endpoint", peer->endpoint->toString());
    const std::int64_t wall = peer->lastHandshakeWallNs.load(std::memory_order_relaxed);
    line("last_handshake_time_sec", std::to_string(wall / 1000000000));
    line("last_handshake_time_nsec", std::to_string(wall % 1000000000));
    line("tx_bytes", std::to_string(peer->txBytes.load(std::memory_order_relaxed)));
    line("rx_bytes", std::to_string(peer->rxBytes.load(std::memory_order_relaxed)));
    line("persistent_keepalive_interval", std::to_string(peer->persistentKeepalive));
    for (const auto& prefix : prefixes[index]) line("allowed_ip", prefix.toString());
    ++index;
  }
  out.append("errno=0\n");
  return out;
}

}  // namespace harbrix::engine
