/*
 * Computes and checks the two 16-byte MACs at the end of handshake messages, and the encrypted
 * cookie replies that carry a key for mac2. CookieChecker derives its mac1 and cookie-encryption
 * keys from our public key. Its cookies are MACs of the sender's address and port under a random
 * secret, which is replaced once it reaches kCookieRefreshTime, and they are sealed in replies
 * bound to the message's mac1. CookieGenerator, keyed by the peer's public key, remembers the mac1
 * it last sent so that consumeReply can open the answer. It then uses that cookie for mac2 until
 * the cookie ages out too.
 */
#include "engine/cookie.h"

#include <cstring>

#include "engine/messages.h"

namespace harbrix::engine {
namespace {

const std::uint8_t kMac1Label[] = {'m', 'a', 'c', '1', '-', '-', '-', '-'};
const std::uint8_t kCookieLabel[] = {'c', 'o', 'o', 'k', 'i', 'e', '-', '-'};

// True once `life` has passed since `birth`; e.g. with birth 10 s and life 5 s it is expired at 15
// s and later, not at 14.9 s.
bool expired(std::chrono::nanoseconds birth, std::chrono::nanoseconds now,
             std::chrono::nanoseconds life) {
  return now - birth >= life;
}

}  // namespace

void CookieChecker::init(const Bytes32& ourPublicKey) {
  mac1Key_ = hash({kMac1Label, ourPublicKey});
  encryptionKey_ = hash({kCookieLabel, ourPublicKey});
  // Marking the secret stale makes the next cookieFor draw a fresh one under the new keys.
  secretValid_ = false;
}

bool CookieChecker::checkMac1(std::span<const std::uint8_t> msg) const {
  if (msg.size() < 2 * kMacSize) return false;
  // mac1 covers everything before the two trailing MACs; for a 100-byte message it is computed
  // over bytes 0..67 and stored at 68.
  const std::size_t at = msg.size() - 2 * kMacSize;
  Mac16 expected = mac(mac1Key_, msg.first(at));
  return equalConstantTime(expected, msg.subspan(at, kMacSize));
}

Mac16 CookieChecker::cookieFor(const Endpoint& source, std::chrono::nanoseconds now) {
  if (!secretValid_ || expired(secretBirth_, now, kCookieRefreshTime)) {
    randomBytes(secret_.span());
    secretBirth_ = now;
    secretValid_ = true;
  }
  // Holds the address bytes, then the port big-endian, so it fits only when addressLength() is at
  // most 16.
  std::uint8_t input[18];
  const std::size_t n = source.addressLength();
  std::memcpy(input, source.address.data(), n);
  input[n] = std::uint8_t(source.port >> 8);
  input[n + 1] = std::uint8_t(source.port);
  return mac({secret_.data(), 32}, {input, n + 2});
}

bool CookieChecker::checkMac2(std::span<const std::uint8_t> msg, const Endpoint& source,
                              std::chrono::nanoseconds now) {
  if (msg.size() < 2 * kMacSize) return false;
  // With a missing or aged secret, no cookie we handed out can still match; rejecting here also
  // keeps cookieFor from drawing a new secret.
  if (!secretValid_ || expired(secretBirth_, now, kCookieRefreshTime)) return false;
  const Mac16 cookie = cookieFor(source, now);
  // mac2 covers everything before it, the mac1 bytes included.
  const std::size_t at = msg.size() - kMacSize;
  Mac16 expected = mac(cookie, msg.first(at));
  return equalConstantTime(expected, msg.subspan(at, kMacSize));
}

void CookieChecker::createReply(std::span<std::uint8_t, 64> out, std::span<const std::uint8_t> msg,
                                std::uint32_t receiverIndex, const Endpoint& source,
                                std::chrono::nanoseconds now) {
  const Mac16 cookie = cookieFor(source, now);
  std::memset(out.data(), 0, out.size());
  storeLe32(out.data(), kTypeCookieReply);
  storeLe32(out.data() + kCookieReceiverOffset, receiverIndex);
  std::span<std::uint8_t, 24> nonce(out.data() + kCookieNonceOffset, 24);
  randomBytes(nonce);
  // The message's mac1 becomes the additional data, so only the sender of that exact message can
  // open the reply; msg must hold at least both MACs.
  const auto mac1 = msg.subspan(msg.size() - 2 * kMacSize, kMacSize);
  xseal(out.data() + kCookieEncryptedOffset, encryptionKey_, nonce, cookie, mac1);
}

void CookieGenerator::init(const Bytes32& peerPublicKey) {
  mac1Key_ = hash({kMac1Label, peerPublicKey});
  encryptionKey_ = hash({kCookieLabel, peerPublicKey});
  haveLastMac1_ = false;
  haveCookie_ = false;
}

void CookieGenerator::addMacs(std::span<std::uint8_t> msg, std::chrono::nanoseconds now) {
  const std::size_t mac1At = msg.size() - 2 * kMacSize;
  const std::size_t mac2At = msg.size() - kMacSize;
  lastMac1_ = mac(mac1Key_, msg.first(mac1At));
  // mac1 is stored before mac2 is computed, because mac2 covers it.
  std::memcpy(msg.data() + mac1At, lastMac1_.data(), kMacSize);
  haveLastMac1_ = true;
  if (haveCookie_ && !expired(cookieBirth_, now, kCookieRefreshTime)) {
    const Mac16 mac2 = mac(cookie_, msg.first(mac2At));
    std::memcpy(msg.data() + mac2At, mac2.data(), kMacSize);
  } else {
    // Without a cookie, or once it reaches kCookieRefreshTime, mac2 is sent as zeros.
    std::memset(msg.data() + mac2At, 0, kMacSize);
  }
}

bool CookieGenerator::consumeReply(std::span<const std::uint8_t, 64> reply,
                                   std::chrono::nanoseconds now) {
  if (!haveLastMac1_) return false;
  Mac16 cookie;
  std::span<const std::uint8_t, 24> nonce(reply.data() + kCookieNonceOffset, 24);
  // Opened with the last mac1 we sent as additional data, so a reply that answers any other
  // message fails here.
  if (!xopen(cookie.data(), encryptionKey_, nonce,
             reply.subspan(kCookieEncryptedOffset, kMacSize + kTagSize), lastMac1_))
    return false;
  cookie_ = cookie;
  cookieBirth_ = now;
  haveCookie_ = true;
  // One reply per message sent.
  haveLastMac1_ = false;
  return true;
}

}  // namespace harbrix::engine
