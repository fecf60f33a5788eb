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

namespace {

// The runtime text holds the private and preshared keys. It is written into
// one buffer reserved up front, so that no reallocation leaves an unwiped
// copy of a key in freed memory; should the estimate ever fall short, the
// old buffer is wiped before it is let go. The caller wipes the result.
class SecretText {
 public:
  explicit SecretText(std::size_t capacity) { text_.reserve(capacity); }
  ~SecretText() { wipe(text_.data(), text_.capacity()); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  void add(std::string_view piece) {
    room(piece.size());
    text_.append(piece);
  }
  void line(std::string_view key, std::string_view value) {
    room(key.size() + value.size() + 2);
    text_.append(key).append(1, '=').append(value).append(1, '\n');
  }
  void hexLine(std::string_view key, std::span<const std::uint8_t, 32> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    room(key.size() + 66);
    text_.append(key).append(1, '=');
    for (const std::uint8_t b : bytes) {
      text_.push_back(kDigits[b >> 4]);
      text_.push_back(kDigits[b & 15]);
    }
    text_.push_back('\n');
  }
  // Moves the buffer out (no copy); this object is left empty.
  std::string take() { return std::move(text_); }

 private:
  void room(std::size_t more) {
    if (text_.size() + more <= text_.capacity()) return;
    std::string bigger;
    bigger.reserve(2 * (text_.size() + more));
    bigger.append(text_);
    wipe(text_.data(), text_.capacity());
    text_.swap(bigger);
  }
  std::string text_;
};

}  // namespace

std::string DeviceCore::ipcGet() {
  std::lock_guard lock(configMutex_);
  if (state_ == State::Closed) return "errno=" + std::to_string(-ENODEV) + "\n";
  // Lock order as in ipcSet: peers, then the identity, then each peer.
  std::shared_lock peersLock(peersMutex_);
  std::vector<std::vector<IpPrefix>> prefixes;
  prefixes.reserve(peers_.size());
  std::size_t capacity = 256;
  for (auto& [key, peer] : peers_) {
    prefixes.push_back(allowedIps_.prefixesOf(peer.get()));
    // Every fixed line of a peer at its longest, plus one line per prefix.
    capacity += 512 + 64 * prefixes.back().size();
  }
  SecretText out(capacity);
  {
    std::shared_lock identityLock(identityMutex_);
    if (identity_.present) out.hexLine("private_key", identity_.privateKey.span());
  }
  const std::uint16_t port = state_ == State::Up ? actualPort_ : listenPort_;
  if (port != 0) out.line("listen_port", std::to_string(port));
  if (fwmark_ != 0) out.line("fwmark", std::to_string(fwmark_));
  std::size_t index = 0;
  for (auto& [key, peer] : peers_) {
    out.hexLine("public_key", peer->publicKey);
    std::lock_guard peerLock(peer->mutex);
    out.hexLine("preshared_key", peer->keys.presharedKey.span());
    out.add("protocol_version=1\n");
    if (peer->endpoint) out.line("endpoint", peer->endpoint->toString());
    const std::int64_t wall = peer->lastHandshakeWallNs.load(std::memory_order_relaxed);
    out.line("last_handshake_time_sec", std::to_string(wall / 1000000000));
    out.line("last_handshake_time_nsec", std::to_string(wall % 1000000000));
    out.line("tx_bytes", std::to_string(peer->txBytes.load(std::memory_order_relaxed)));
    out.line("rx_bytes", std::to_string(peer->rxBytes.load(std::memory_order_relaxed)));
    out.line("persistent_keepalive_interval", std::to_string(peer->persistentKeepalive));
    for (const auto& prefix : prefixes[index]) out.line("allowed_ip", prefix.toString());
    ++index;
  }
  out.add("errno=0\n");
  return out.take();
}

}  // namespace harbrix::engine
