#pragma once
// mac1/mac2 and cookie replies. CookieChecker is the receiving side (keyed by
// our static public key); CookieGenerator the sending side, one per peer
// (keyed by the peer's public key). Both are guarded by their owner's lock.

#include <chrono>
#include <cstdint>
#include <span>

#include "engine/crypto.h"
#include "engine/endpoint.h"

namespace harbrix::engine {

class CookieChecker {
 public:
  void init(const Bytes32& ourPublicKey);
  // msg is a whole handshake message as sent (replaced type, no prefix).
  bool checkMac1(std::span<const std::uint8_t> msg) const;
  bool checkMac2(std::span<const std::uint8_t> msg, const Endpoint& source,
                 std::chrono::nanoseconds now);
  // The 64-byte cookie reply to `msg` (type field left at 3: the caller
  // replaces it).
  void createReply(std::span<std::uint8_t, 64> out, std::span<const std::uint8_t> msg,
                   std::uint32_t receiverIndex, const Endpoint& source,
                   std::chrono::nanoseconds now);

 private:
  Mac16 cookieFor(const Endpoint& source, std::chrono::nanoseconds now);
  Bytes32 mac1Key_{};
  Bytes32 encryptionKey_{};
  SecretKey secret_;
  std::chrono::nanoseconds secretBirth_{};
  bool secretValid_ = false;
};

class CookieGenerator {
 public:
  void init(const Bytes32& peerPublicKey);
  // Fills mac1 and mac2 (the last 32 bytes) of a handshake message.
  void addMacs(std::span<std::uint8_t> msg, std::chrono::nanoseconds now);
  // Accepts a cookie reply (its 60 bytes after the type field) that answers
  // the last message we sent; false otherwise.
  bool consumeReply(std::span<const std::uint8_t, 64> reply, std::chrono::nanoseconds now);

 private:
  Bytes32 mac1Key_{};
  Bytes32 encryptionKey_{};
  Mac16 lastMac1_{};
  bool haveLastMac1_ = false;
  Mac16 cookie_{};
  std::chrono::nanoseconds cookieBirth_{};
  bool haveCookie_ = false;
};

}  // namespace harbrix::engine
